#include "lumerk_tools/wait_forbidden.h"

#include "lumerk_tools/runtime.h"

namespace lumerk {
namespace {

thread_local int scopes = 0;

}  // namespace

NoForeignWaitScope::NoForeignWaitScope() { ++scopes; }
NoForeignWaitScope::~NoForeignWaitScope() { --scopes; }

bool foreign_waits_forbidden() { return scopes > 0 || Runtime::current() != nullptr; }

}  // namespace lumerk
