--TEST--
the noop flag abandons the script at its first call after the start, and a second start is refused while a profile runs
--FILE--
<?php
$php = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'));
$code = 'korvane_test_profile_start(0x200); echo "started\n"; printf("not printed\n"); echo "not reached\n";';
echo shell_exec("$php -r " . escapeshellarg($code) . '; echo rc=$?');
var_dump(korvane_test_profile_start(0));
var_dump(korvane_test_profile_start(0));
korvane_test_profile_stop();
?>
--EXPECT--
started
rc=0
int(0)
int(-1)
