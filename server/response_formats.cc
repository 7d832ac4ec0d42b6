#include "server/response_formats.h"
