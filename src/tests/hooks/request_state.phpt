--TEST--
request start time, identifiers, and profile start refused while locked by a conflicting extension
--FILE--
<?php
$start = korvane_test_request_start();
var_dump(abs($start - (int)(microtime(true) * 1e6)) < 60 * 1e6);
$ids = [korvane_test_generate_id(), korvane_test_generate_id()];
var_dump(preg_match('/^[A-Za-z0-9]{9}$/', $ids[0]), $ids[0] !== $ids[1]);
var_dump(korvane_test_start_profile(), korvane_test_start_profile());

$cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'zend_extension=' . getenv('KORVANE_FIXTURES') . '/suhosin_fixture.so',
        '-d', 'korvane.log_level=0', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'),
        '-r', 'var_dump(korvane_test_start_profile(), korvane_test_request_start());'];
$p = proc_open($cmd, [1 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[1]);
proc_close($p);
?>
--EXPECT--
bool(true)
int(1)
bool(true)
bool(true)
bool(false)
bool(false)
int(0)
