// Placeholder until the web interface lands.
#include "web.h"

void web_server_start() {}
