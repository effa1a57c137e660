--TEST--
past the stack guard (where calls run on a spare stack) an exception reaches its catch, a fatal error ends the script as usual, and fibers started or suspended there resume and finish, also while the main stack is past its guard too
--FILE--
<?php
$php = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d memory_limit=1G -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'));
// 6000 levels of array_map recursion: far past the guard, well within what plain PHP completes.
$script = <<<'PHP'
function r($n, $what) {
  if ($n > 0) return array_map(fn($x) => r($x, $what), [$n - 1])[0];
  switch ($what) {
    case 'exception': throw new RuntimeException('thrown deep');
    case 'fatal': register_shutdown_function(fn() => print("shutdown ran\n")); return str_repeat('x', PHP_INT_MAX);
    case 'fiber': $f = new Fiber(fn() => 'fiber got ' . Fiber::suspend('started')); echo $f->start(), "\n"; return $f;
    case 'suspend': return Fiber::suspend('suspended deep');
  }
}
korvane_test_profile_start(6);
$what = $argv[1];
try {
  if ($what === 'fiber') {
    $f = r(6000, 'fiber');
    $f->resume('resumed');
    echo $f->getReturn(), "\n";
  } elseif ($what === 'suspend') {
    $f = new Fiber(fn() => r(2000, 'suspend'));
    echo $f->start(), "\n";
    echo get_class(r(6000, 'fiber')), "\n";
    $f->resume('resumed');
    echo $f->getReturn(), "\n";
  } else {
    r(6000, $what);
  }
} catch (RuntimeException $e) {
  echo 'caught ', $e->getMessage(), "\n";
}
echo "end\n";
PHP;
$file = tempnam(sys_get_temp_dir(), 'kvn');
file_put_contents($file, "<?php\n" . $script);
foreach (['exception', 'fatal', 'fiber', 'suspend'] as $what) {
  echo "-- $what\n";
  $out = shell_exec('sh -c ' . escapeshellarg("ulimit -c 0; ulimit -s 8192; $php " . escapeshellarg($file) . " $what 2>&1; echo rc=\$?") . ' 2>&1');
  echo preg_replace('/ in \S+ on line \d+/', '', trim($out)), "\n";
}
unlink($file);
?>
--EXPECT--
-- exception
caught thrown deep
end
rc=0
-- fatal
Fatal error: Allowed memory size of 1073741824 bytes exhausted (tried to allocate 9223372036854779904 bytes)
shutdown ran
rc=255
-- fiber
started
fiber got resumed
end
rc=0
-- suspend
suspended deep
started
Fiber
resumed
end
rc=0
