#include "tolvane/wire/server_msg.hpp"
