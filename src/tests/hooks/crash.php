<?php
$log = tempnam(sys_get_temp_dir(), 'kvncrash');
$cmd = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'))
     . ' -d korvane.log_file=' . escapeshellarg($log) . ' -r ' . escapeshellarg('korvane_test_crash(); echo "survived\n";');
// The shell reports a death by signal as 128 + the signal number.
$out = shell_exec("sh -c " . escapeshellarg("ulimit -c 0; $cmd; echo rc=\$?") . " 2>/dev/null");
echo $out;
$lines = explode("\n", trim(file_get_contents($log)));
unlink($log);
echo preg_replace('/^.*\(\d+\): /', '', $lines[0]), "\n";
echo preg_replace('/^.*\(\d+\): /', '', $lines[1]), "\n";
var_dump(count($lines) > 2, (bool)preg_match('/^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} \(\d+\): \[Error\] \[\*\] \S/', $lines[2]));
?>
