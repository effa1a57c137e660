--TEST--
Session serialisation measures: the configured serializer's name, encode and decode totals, the "Session Serialization" frame under session_write_close; a session changed after a mid-request profile stop is still written
--SKIPIF--
<?php if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO'); ?>
--FILE--
<?php
require __DIR__ . '/child.inc';
$dir = sys_get_temp_dir() . '/kvn_sessions_' . getmypid();
@mkdir($dir);
$ini = ['session.save_path' => $dir, 'session.serialize_handler' => 'php_serialize', 'session.use_cookies' => '0',
        'session.use_strict_mode' => '0', 'session.cache_limiter' => '', 'session.gc_probability' => '0'];
$steps = [['write', 0x24], ['stop', 0x24], ['read', 0], ['none', 0x20], ['write', 0x4]];
foreach ($steps as [$step, $flags]) {
    [$status, $out] = korvane_test_child(__DIR__ . '/session_cases.inc', [], true, [$step, (string) $flags], $ini);
    printf("== %s, flags 0x%x: exit %d\n%s", $step, $flags, $status, $out);
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECTF--
== write, flags 0x24: exit 0
serializer php_serialize, written true, encode measured, decode zero
  run_init::%s/session_cases.inc==>session_start x1
  session_write_close==>Session Serialization x1
  run_init::%s/session_cases.inc==>session_write_close x1
== stop, flags 0x24: exit 0
serializer php_serialize, written false, encode zero, decode measured
  run_init::%s/session_cases.inc==>session_start x1
== read, flags 0x0: exit 0
session holds a,b, 100000 numbers
== none, flags 0x20: exit 0
serializer php_serialize, written false, encode zero, decode zero
== write, flags 0x4: exit 0
serializer null, written false, encode zero, decode zero
  run_init::%s/session_cases.inc==>session_start x1
  run_init::%s/session_cases.inc==>session_write_close x1
