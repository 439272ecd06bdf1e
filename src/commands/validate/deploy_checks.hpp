#pragma once
// Handlers of the checks on built-binary trees: composition presence, depot freshness, layout.
#include "commands/validate/composition.hpp"
#include "commands/validate/depot.hpp"
#include "commands/validate/layout.hpp"
