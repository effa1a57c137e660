--TEST--
a profile start is refused and logged while a profile runs and after a stop without close; a close allows the next start
--FILE--
<?php
$log = tempnam(sys_get_temp_dir(), 'kvnstart');
$php = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'))
     . ' -d korvane.log_level=3 -d korvane.log_file=' . escapeshellarg($log);
$code = 'echo korvane_test_profile_start(0), korvane_test_profile_start(0); korvane_test_profile_stop();'
      . 'echo korvane_test_profile_start(0); korvane_test_profile_close(); echo korvane_test_profile_start(0), "\n";';
echo shell_exec("$php -r " . escapeshellarg($code));
foreach (file($log, FILE_IGNORE_NEW_LINES) as $line) echo preg_replace('/^.*\(\d+\): /', '', $line), "\n";
unlink($log);
?>
--EXPECTF--
0-1-10
[Info] opcache extension is not loaded
[Info] APCu extension is not loaded
[Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
[Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
[Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
[Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
[Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
[Info] Korvane probe version 1.54.0~linux-x64-non_zts%d
[Info] Korvane probe version 1.54.0~linux-x64-non_zts%d
[Info] kvn_start: korvane has already been started
[Info] Korvane probe version 1.54.0~linux-x64-non_zts%d
[Warning] kvn_start: previous profiling has not been cleaned
[Info] Korvane probe version 1.54.0~linux-x64-non_zts%d
