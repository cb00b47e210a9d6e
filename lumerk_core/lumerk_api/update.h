// The updates the network core reports to the application through the
// callback it hands the core's start-up.
#pragma once

#include "lumerk_core/lumerk_config/update.h"
