--TEST--
a profile switches tracing off unless the request is an extended tracing sample
--FILE--
<?php
$log = tempnam(sys_get_temp_dir(), 'kvnapm');
$php = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'))
     . ' -d korvane.log_level=4 -d korvane.log_file=' . escapeshellarg($log);
// Rows: state bits set before the start (tracing 0x04, extended sample 0x20).
$code = 'foreach ([0x04, 0x24, 0x00] as $s) {'
      . ' korvane_test_profile_start(0, [], $s);'
      . ' printf("%02x => %02x\n", $s, korvane_test_set_state(0, 0) & 0x24);'
      . ' korvane_test_profile_close(); korvane_test_set_state(0, 0x24); }';
echo shell_exec("$php -r " . escapeshellarg($code));
foreach (file($log, FILE_IGNORE_NEW_LINES) as $line) {
    if (str_contains($line, 'APM')) echo preg_replace('/^.*\(\d+\): /', '', $line), "\n";
}
unlink($log);
?>
--EXPECT--
04 => 00
24 => 24
00 => 00
[Debug] APM: disabled
[Debug] APM: disabling for CLI
[Debug] Disabling APM when profiling
