// The contract between the app and one agent process: the input object, the
// wrapper, event lines, the result envelope, bindings and adapters. Every
// operation is pure: none touches a file or starts a process.
#pragma once

#include "agentrun/bindings.h"
#include "agentrun/bundle.h"
#include "agentrun/envelope.h"
#include "agentrun/events.h"
#include "agentrun/inputs.h"
#include "agentrun/runtime.h"
#include "agentrun/wrapper.h"
