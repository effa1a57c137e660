--TEST--
Agent stream: unix and TCP peers, a cut over-long line, end of stream, a silent agent, file sinks and refused addresses
--INI--
korvane.log_level=2
korvane.log_file={PWD}/stream.log
default_socket_timeout=5
--FILE--
<?php
require __DIR__ . '/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_stream_' . getmypid();
@mkdir($dir);

// Unix socket: lines reach the peer; a 5000-byte formatted line arrives as 4095
// bytes and its LF; the reply is read, then end of stream.
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
    [['readblank', "write:Korvane-Response: continue=false\n", 'close']]);
$r = korvane_test_stream("unix://$dir/agent.sock", ["line one\n", ['%s' . "\n", str_repeat('x', 5000)], "\n"], 3);
$got = korvane_test_peer_received($peer, "$dir/rec");
var_dump($r['setup'], $r['written'], $r['lines']);
// Reads and writes wait 3 seconds for the agent, whatever default_socket_timeout says.
echo implode(' ', $r['timeouts']), "\n";
var_dump($got === "line one\n" . str_repeat('x', 4095) . "\n\n");

// TCP, and a format without a final LF: still cut with a LF, never a NUL.
$peer = korvane_test_start_peer('tcp://127.0.0.1:0', "$dir/tcp", [['readall']]);
$r = korvane_test_stream("tcp://127.0.0.1:{$peer[2]}", [['%s', str_repeat('y', 5000)], 'tail'], 0);
$got = korvane_test_peer_received($peer, "$dir/tcp");
var_dump($r['setup'], $r['written'], strlen($got), strpos($got, "\0"), $got === str_repeat('y', 4095) . "\ntail");

// An agent that says nothing: the read gives up at the time-out (shortened
// here: the peer never answers), the stream reports it.
$peer = korvane_test_start_peer("unix://$dir/silent.sock", "$dir/silent", [['readblank', 'sleep:600']]);
$r = korvane_test_stream("unix://$dir/silent.sock", ["\n"], 1, 50);
var_dump($r['setup'], $r['lines']);
proc_terminate($peer[0]);
proc_close($peer[0]);

// A file sink: plain local path, created private, appended to.
$r = korvane_test_stream("$dir/sink.txt", ["a\n"], 0);
$r2 = korvane_test_stream("$dir/sink.txt", ["b\n"], 0);
var_dump($r['setup'], $r2['setup'], file_get_contents("$dir/sink.txt"), decoct(fileperms("$dir/sink.txt") & 0777));

// Refused: stream wrappers, bare schemes, nobody listening, an empty write.
foreach (['php://stdout', 'unix://', 'tcp://', "unix://$dir/nobody.sock"] as $address) {
    $r = korvane_test_stream($address, [], 0);
    echo "$address => {$r['setup']}\n";
}
$r = korvane_test_stream("$dir/sink.txt", [''], 0);
var_dump($r['written']);

echo preg_replace(['/^.*\): /m', '/Operation timed out|Resource temporarily unavailable/'], ['', 'TIMEOUT'],
    file_get_contents(__DIR__ . '/stream.log'));
array_map('unlink', glob("$dir/*"));
rmdir($dir);
?>
--CLEAN--
<?php @unlink(__DIR__ . '/stream.log'); ?>
--EXPECTF--
int(1)
array(3) {
  [0]=>
  int(0)
  [1]=>
  int(0)
  [2]=>
  int(0)
}
array(2) {
  [0]=>
  string(33) "Korvane-Response: continue=false
"
  [1]=>
  bool(false)
}
3000 3000
bool(true)
int(1)
array(2) {
  [0]=>
  int(0)
  [1]=>
  int(0)
}
int(4100)
bool(false)
bool(true)
int(1)
array(1) {
  [0]=>
  bool(false)
}
int(2)
int(2)
string(4) "a
b
"
string(3) "600"
php://stdout => 0
unix:// => 0
tcp:// => 0
unix://%s/nobody.sock => 0
array(1) {
  [0]=>
  int(-1)
}
[Warning] Data truncation while writing to socket
[Warning] Error reading on socket : EOF
[Error] APM: Locking APM for 300 seconds for reason: Error reading on socket
[Warning] Data truncation while writing to socket
[Warning] Error reading on socket : %s
[Error] APM: Locking APM for 300 seconds for reason: Error reading on socket
[Warning] Unable to create a network stream
[Error] APM: Locking APM for 300 seconds for reason: Cannot connect to the agent
[Warning] Unable to create a network stream
[Error] APM: Locking APM for 300 seconds for reason: Cannot connect to the agent
[Warning] Unable to create a network stream
[Error] APM: Locking APM for 300 seconds for reason: Cannot connect to the agent
[Warning] Unable to connect to socket : %s
[Error] APM: Locking APM for 300 seconds for reason: Cannot connect to the agent
[Warning] Error writing on socket : nothing to write
[Error] APM: Locking APM for 300 seconds for reason: Error writing on socket
