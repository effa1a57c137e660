<?php
// auto_prepend_file for the tideways_xhprof peer configurations: profiles every
// request with the flags in TW_FLAGS (0 = wall time, 7 = with CPU and memory) and
// reads the profile back at shutdown, as prof_korvane.php does.
tideways_xhprof_enable((int)getenv('TW_FLAGS'));
register_shutdown_function(function () {
    $edges = tideways_xhprof_disable();
    $calls = 0;
    foreach ($edges as $e) { $calls += $e['ct']; }
    fwrite(STDERR, json_encode(['prof_edges' => count($edges), 'prof_calls' => $calls,
                                'prof_bytes' => strlen(serialize($edges))]) . "\n");
});
