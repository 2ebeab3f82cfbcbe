// The skeleton every counterpart is written on: its entities, bounded waits
// for matches and samples, and checks gathered in verdicts, whose keys are
// reported only when every check passed.
//
// A whole counterpart written on it is the example in platform/peer/README.md
// ("Adding a negative test"), which the build compiles as written (the target
// peer_readme_example). Each step gathers its checks in a cp::Verdict, and
// cp::report(key, verdict) sends the key only when every check passed.
//
// A check that fails is a googletest failure of the counterpart at once
// (a withheld key fails it too). Every wait is bounded, and every wait for
// data ends as soon as the positive side has closed the connection: a
// counterpart whose positive side has gone does not linger with its
// entities in domain 0.
#pragma once

#include "timing.h"
#include "verdict.h"
#include "entities.h"
#include "steps.h"
#include "announced.h"
#include "matches.h"
#include "samples.h"
#include "want.h"
#include "checks.h"
