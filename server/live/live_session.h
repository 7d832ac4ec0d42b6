// Live transcription over WebSocket: a session streams audio in and gets the words so far after
// every piece, and each utterance's result once a pause ends it. The session decodes on a
// decoder of its own, outside the engine lock.
#ifndef VELMORA_SERVER_LIVE_SESSION_H_
#define VELMORA_SERVER_LIVE_SESSION_H_

#include "server/http/answer.h"
#include "server/http/request.h"
#include "server/http/websocket.h"
#include "server/service/service_state.h"

// The subprotocol a live session answers with when the client offers it (browsers offer it
// beside the key, see access_rules.h).
extern const char* const live_subprotocol;

// Refuses an upgrade when the live sessions whose client is still there already fill
// places.limit: 503, Retry-After and a JSON reason. Asked on the upgrade's head, before it is
// accepted. A place whose session's connection has ended counts as free: it is given back
// moments later, and serve_live_session waits for it.
bool refuse_when_live_full(const http_request& head, http_answer& answer, live_places& places);

// Serves one session, in one of places, on a decoder of engine's model, until the client ends
// it, it fails, it sends no audio for places.idle_timeout_s (closed with 1008 and a reason) or
// the server stops.
void serve_live_session(const http_request& upgrade, websocket_peer& peer, live_places& places,
                        engine_slot& engine);

#endif  // VELMORA_SERVER_LIVE_SESSION_H_
