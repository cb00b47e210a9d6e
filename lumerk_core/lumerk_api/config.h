// The network core's configuration, as the application builds it and hands
// it to the core's start-up.
#pragma once

#include "lumerk_core/lumerk_config/config.h"
