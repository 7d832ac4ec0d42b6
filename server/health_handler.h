// GET of "/health": tells a supervisor or a load balancer that the server is ready.
#ifndef VELMORA_SERVER_HEALTH_HANDLER_H_
#define VELMORA_SERVER_HEALTH_HANDLER_H_

#include "server/http/answer.h"

// Answers {"status":"ok"} as "application/json". The server listens only once its model has
// loaded and a failed reload keeps the loaded one, so a server that answers is ready; nothing
// is locked, and the answer comes while a transcription runs.
void answer_health(const http_request& request, http_answer& response);

#endif  // VELMORA_SERVER_HEALTH_HANDLER_H_
