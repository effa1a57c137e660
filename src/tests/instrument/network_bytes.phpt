--TEST--
Network bytes per edge: a raw HTTP exchange and an http:// stream read against a php -S server count exactly the bytes sent and received on the function that moved them and on its caller; a socket from before the profile, a local file and a profile without the network flag count nothing
--SKIPIF--
<?php if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO'); ?>
--FILE--
<?php
require __DIR__ . '/child.inc';
// The server listens on a port the system chooses, which its start line names.
$server = proc_open([PHP_BINARY, '-n', '-S', '127.0.0.1:0', __DIR__ . '/router.inc'],
                    [1 => ['file', '/dev/null', 'w'], 2 => ['pipe', 'w']], $pipes);
$port = 0;
while ($port === 0 && ($line = fgets($pipes[2])) !== false) {
    if (preg_match('~Development Server \(http://127\.0\.0\.1:(\d+)\) started~', $line, $m)) $port = (int) $m[1];
}
if ($port === 0) die("php -S did not start\n");
foreach (['network flag' => 0x10, 'no network flag' => 0x2] as $name => $flags) {
    echo "== $name\n";
    [$status, $out] = korvane_test_child(__DIR__ . '/network_cases.inc', [], true, [(string) $port, (string) $flags]);
    echo $out;
}
proc_terminate($server);
fclose($pipes[2]);
proc_close($server);
?>
--EXPECTF--
== network flag
raw_exchange==>fwrite: in as expected, out as expected
raw_exchange==>stream_get_contents: in as expected, out as expected
raw_exchange==>stream_socket_client: in as expected, out as expected
run_init::%s/network_cases.inc==>raw_exchange: in as expected, out as expected
http_get==>file_get_contents: in as expected, out as expected
run_init::%s/network_cases.inc==>early_use: in as expected, out as expected
local_file==>file_get_contents: in as expected, out as expected
== no network flag
raw_exchange==>fwrite: in as expected, out as expected
raw_exchange==>stream_get_contents: in as expected, out as expected
raw_exchange==>stream_socket_client: in as expected, out as expected
run_init::%s/network_cases.inc==>raw_exchange: in as expected, out as expected
http_get==>file_get_contents: in as expected, out as expected
run_init::%s/network_cases.inc==>early_use: in as expected, out as expected
local_file==>file_get_contents: in as expected, out as expected
