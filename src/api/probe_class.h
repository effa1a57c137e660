// Copyright korvane authors.
//
// The PHP class `KorvaneProbe` (declared for IDEs in korvane.stub.php): each object
// wraps one probe context; objects from getMainInstance() share the request's main
// probe. An object knows whether it shares the main probe, and request end cuts
// every object loose from its context (the main probe is destroyed then, and objects
// kept in static properties or cycles are freed later), so no object touches a
// context after its request. Request thread only.
#pragma once

#include "src/php_korvane.h"

// Module start (from the probe's start-up): registers the class and its handlers.
void kvn_probe_class_register();

// Request end, before the main probe is destroyed: detaches every live object from
// its context (destroying the contexts of objects that own theirs) and drops the
// peak floor.
void kvn_probe_class_request_end();

// The class entry (null before module start).
extern zend_class_entry *kvn_probe_ce;
