--TEST--
Agent stream: a line sent in part before the agent stalls fails its read at one time-out, and an enabling probe keeps no part of it; a line sent in two parts reads whole
--INI--
korvane.log_level=4
korvane.log_file={PWD}/partial_reply.log
--FILE--
<?php
require __DIR__ . '/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_partial_' . getmypid();
@mkdir($dir);
$part = 'Korvane-Response: continue=false&first';

// Two reads asked of an agent that sent part of a line, then nothing: the
// first fails at the time-out (shortened here), so the second is never made.
$peer = korvane_test_start_peer("unix://$dir/a.sock", "$dir/a", [['readblank', "write:$part", 'sleep:600']]);
$r = korvane_test_stream("unix://$dir/a.sock", ["\n"], 2, 100);
var_dump($r['lines']);
proc_terminate($peer[0]);
proc_close($peer[0]);

// A probe enabled against it fails, with no part taken as the agent's reply.
korvane_test_io_timeout(100);
$peer = korvane_test_start_peer("unix://$dir/b.sock", "$dir/b", [['readblank', "write:$part", 'sleep:600']]);
$probe = new KorvaneProbe('a=1&signature=S', '', '', "unix://$dir/b.sock");
var_dump($probe->enable(), $probe->getResponseLine());
proc_terminate($peer[0]);
proc_close($peer[0]);

// A line that comes in two parts is one line; what follows it is the next.
korvane_test_io_timeout(10000);
$peer = korvane_test_start_peer("unix://$dir/c.sock", "$dir/c",
    [['readblank', 'write:Korvane-Resp', 'sleep:0.05', "write:onse: continue=false\nKorvane-Keys: 60;K\n", 'close']]);
$r = korvane_test_stream("unix://$dir/c.sock", ["\n"], 3);
var_dump($r['lines']);
korvane_test_peer_received($peer, "$dir/c");

foreach (file(__DIR__ . '/partial_reply.log') as $line) {
    if (preg_match('/Error reading on socket :|Found Korvane-Response/', $line)) echo preg_replace('/^.*\): /', '', $line);
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/partial_reply.log'); ?>
--EXPECT--
array(1) {
  [0]=>
  bool(false)
}
bool(false)
string(0) ""
array(3) {
  [0]=>
  string(33) "Korvane-Response: continue=false
"
  [1]=>
  string(19) "Korvane-Keys: 60;K
"
  [2]=>
  bool(false)
}
[Warning] Error reading on socket : Connection timed out
[Warning] Error reading on socket : Connection timed out
[Warning] Error reading on socket : EOF
