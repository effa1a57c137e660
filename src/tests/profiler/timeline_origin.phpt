--TEST--
the timeline origin is the start measure of the request's first profile with timespans, memory included
--FILE--
<?php
// Without timespans no origin is set.
korvane_test_profile_start(0);
korvane_test_profile_close();
var_dump(korvane_test_timeline_origin());

// Timespans with CPU and memory: the origin carries main()'s measure flags and
// memory readings, and its CPU clock is its wall time (nothing off the CPU yet).
korvane_test_profile_start(0x406);
$first = korvane_test_timeline_origin();
korvane_test_profile_close();
// (The engine counts no memory when its allocator is off, as under valgrind.)
var_dump($first['flags'] === 0x0f, $first['mu'] > 0 || memory_get_usage() === 0, $first['pmu'] >= $first['mu'],
         $first['cpu'] === $first['wall']);

// A later profile of the same request keeps the origin.
korvane_test_profile_start(0x400);
var_dump(korvane_test_timeline_origin() === $first);
korvane_test_profile_close();
?>
--EXPECT--
NULL
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
