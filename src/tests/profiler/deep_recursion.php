<?php
$php = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d memory_limit=1G -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'));
$code = 'function d($n) { return $n === 0 ? 0 : 1 + d($n - 1); }'
      . '$f = new Fiber(function () { echo d(100000), "\n"; Fiber::suspend(); echo d(50000), "\n"; });';
foreach (['', 'korvane_test_profile_start(0x6);'] as $start) {
  $script = $code . $start . ' echo d(100000), "\n"; $f->start(); $f->resume();';
  echo shell_exec("sh -c " . escapeshellarg("ulimit -c 0; $php -r " . escapeshellarg($script) . '; echo rc=$?') . ' 2>&1');
}
?>
