--TEST--
an extended sample runs the profiler for the trace only: its lines close the trace message and no profile is sent
--SKIPIF--
<?php if (trim((string) shell_exec('command -v php-cgi8.2 || command -v php-cgi')) === '') die('skip php-cgi missing'); ?>
--FILE--
<?php
require __DIR__ . '/trace.inc';
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvnext' . getmypid();
@mkdir($dir);
$config = "write:status: success=true&update_config=true\nconfig-version: v1\nsample-rate: 1\n"
        . "extended-sample-rate: 1\ntimespan-time-threshold: 0\ntimespan: =leaf\nfn-args: leaf 0\n\n";
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/got",
                                [['readblank', $config], ['readblank', "write:status: success=true&update_config=false\n\n"]]);
[$out, $log] = korvane_trace_cgi("unix://$dir/agent.sock", ['REQUEST_URI' => '/e'], [], 2);
$first = korvane_test_peer_received($peer, "$dir/got", 0);
$second = (string) @file_get_contents("$dir/got.1");
@unlink("$dir/got.1");
echo substr_count($out, "ran\n"), " requests\n";
echo str_contains($first, 'extended-sample-rate') ? "first: extended\n" : "first: plain\n";
// The extended lines follow "stdout:"; metric lines come after them, and an
// empty line ends the message.
$stdout = strpos($second, "stdout: ");
$tail = substr($second, strpos($second, "\n", $stdout) + 1);
echo implode("\n", array_slice(explode("\n", $tail), 0, 4)), "\n";
echo str_ends_with($tail, "\n\n") ? "ends with an empty line\n" : "unterminated\n";
foreach ($log as $line) {
    if (preg_match('/Lock|Timespan on|Unable/', $line)) echo "$line\n";
}
@unlink("$dir/agent.sock");
@rmdir($dir);
?>
--EXPECT--
2 requests
first: plain
timespan-threshold-global: 200
timespan-threshold-per-rule: 100
extended-sample-rate: 1.000000
cost-dimensions: wt cpu mu pmu nw_in nw_out gc_ct gc_num_obj gc_wt gc_mu gc_pmu
ends with an empty line
[Debug] APM: Timespan on leaf with exact match
