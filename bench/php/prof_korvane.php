<?php
// auto_prepend_file for the profiling configurations: starts a profile with the
// flags in KVN_BENCH_FLAGS (0 = wall time only, 6 = wall, CPU and memory) through
// the test-hooks module, and reads the edges back at shutdown, so that the
// figures include building the result and a run that profiled nothing shows.
$__kvn_rc = korvane_test_profile_start((int)getenv('KVN_BENCH_FLAGS'));
register_shutdown_function(function () use ($__kvn_rc) {
    korvane_test_profile_stop();
    $edges = korvane_test_profile_edges();
    $calls = 0;
    foreach ($edges as $e) { $calls += $e['ct']; }
    korvane_test_profile_close();
    fwrite(STDERR, json_encode(['prof_start' => $__kvn_rc, 'prof_edges' => count($edges),
                                'prof_calls' => $calls]) . "\n");
});
