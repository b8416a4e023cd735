#include "engine/listener/config/auth_server.h"
