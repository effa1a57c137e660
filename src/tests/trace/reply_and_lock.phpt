--TEST--
per process: the agent's reply locks tracing or updates the configuration, and the lock ends at its time
--SKIPIF--
<?php if (trim((string) shell_exec('command -v php-cgi8.2 || command -v php-cgi')) === '') die('skip php-cgi missing'); ?>
--FILE--
<?php
require __DIR__ . '/trace.inc';
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvnreply' . getmypid();
@mkdir($dir);
$refuse = "write:status: error=Invalid+APM+payload&success=false\n\n";
$rows = [
    // Three requests in one process each time; the agent's replies in order.
    'refused, locked 300 s' => [[$refuse], 300],
    'refused, locked 0 s' => [[$refuse, $refuse, $refuse], 0],
    'unreadable reply' => [["write:HTTP/1.1 400 Bad Request\n\n"], 300],
    'version kept' => [["write:status: success=true&update_config=true\nconfig-version: v1\nsample-rate: 1\n\n",
                        "write:status: success=true&update_config=false\n\n",
                        "write:status: success=true&update_config=false\n\n"], 300],
    'rate 0' => [["write:status: success=true&update_config=true\nconfig-version: v2\nsample-rate: 0\n\n"], 300],
];
foreach ($rows as $name => [$replies, $lock]) {
    $scripts = array_map(fn ($r) => ['readblank', $r], $replies);
    $peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/got", $scripts);
    [$out, $log] = korvane_trace_cgi("unix://$dir/agent.sock", ['REQUEST_URI' => '/r'],
                                     ['korvane.apm_lock_duration' => $lock], 3);
    $sent = [];
    $sent[] = korvane_test_peer_received($peer, "$dir/got", 0);
    for ($i = 1; $i < count($replies); $i++) {
        $sent[] = (string) @file_get_contents("$dir/got.$i");
        @unlink("$dir/got.$i");
    }
    echo "$name: ", substr_count($out, "ran\n"), " requests, ",
         count(array_filter($log, fn ($l) => str_contains($l, 'Found network based probe stream'))), " traces\n";
    foreach ($log as $line) {
        if (preg_match('/Lock|locked|Unlocking|version|sample-rate/', $line)) echo "  $line\n";
    }
    foreach ($sent as $i => $message) {
        if (preg_match('/^config-version: .*$/m', $message, $m)) echo "  sent $i: $m[0]\n";
    }
}
@unlink("$dir/agent.sock");
@rmdir($dir);
?>
--EXPECT--
refused, locked 300 s: 3 requests, 1 traces
  [Error] APM: Locking APM for 300 seconds for reason: Received a response from the agent to stop sending APM traces
  [Debug] APM: Won't start, APM is locked
  [Debug] APM: Won't start, APM is locked
  sent 0: config-version: 
refused, locked 0 s: 3 requests, 3 traces
  [Error] APM: Locking APM for 0 seconds for reason: Received a response from the agent to stop sending APM traces
  [Info] Unlocking the APM.
  [Error] APM: Locking APM for 0 seconds for reason: Received a response from the agent to stop sending APM traces
  [Info] Unlocking the APM.
  [Error] APM: Locking APM for 0 seconds for reason: Received a response from the agent to stop sending APM traces
  sent 0: config-version: 
  sent 1: config-version: 
  sent 2: config-version: 
unreadable reply: 3 requests, 1 traces
  [Error] APM: Locking APM for 300 seconds for reason: Received an unknown response from the agent
  [Debug] APM: Won't start, APM is locked
  [Debug] APM: Won't start, APM is locked
  sent 0: config-version: 
version kept: 3 requests, 3 traces
  [Debug] APM: config-version updated to "v1"
  [Debug] APM: sample-rate updated to "1"
  [Debug] APM: No need to update the configuration. Staying at version "v1"
  [Debug] APM: No need to update the configuration. Staying at version "v1"
  sent 0: config-version: 
  sent 1: config-version: v1
  sent 2: config-version: v1
rate 0: 3 requests, 1 traces
  [Debug] APM: config-version updated to "v2"
  [Debug] APM: sample-rate updated to "0"
  sent 0: config-version: 
