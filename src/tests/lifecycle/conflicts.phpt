--TEST--
conflicting extensions: a Zend extension named like suhosin locks, a module named xdebug warns
--FILE--
<?php
function run(array $extra, string $code) {
    $cmd = array_merge([getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'korvane.log_level=2'], $extra,
                       ['-d', 'extension=' . getenv('KORVANE_SO'), '-r', $code]);
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    return [proc_close($p), $out, $err];
}
$fixtures = getenv('KORVANE_FIXTURES');
$rows = 'ob_start(); phpinfo(INFO_MODULES); foreach (explode("\n", ob_get_clean()) as $l) '
      . '{ if (str_starts_with($l, "extension \'")) echo $l, "\n"; }';

[$rc, $out, $err] = run(['-d', "extension=$fixtures/xdebug.so"], $rows);
echo "rc=$rc\n", $out, preg_replace('/^.*\): /m', '', $err);

[$rc, $out, $err] = run(['-d', "zend_extension=$fixtures/suhosin_fixture.so",
                         '-d', "extension=$fixtures/snuffleupagus.so"], $rows);
echo "rc=$rc\n", $out, preg_replace('/^.*\): /m', '', $err);
?>
--EXPECT--
rc=0
extension 'xdebug' detected
[Warning] Extension 'xdebug' can conflict with Korvane. It is recommended to disable it
rc=0
extension 'suhosin' detected
extension 'snuffleupagus' detected
[Warning] Conflicting extension 'suhosin' detected. Please remove 'suhosin' if you wish to profile with Korvane. Korvane is locked now
[Warning] Conflicting extension 'snuffleupagus' detected. Please remove 'snuffleupagus' if you wish to profile with Korvane. Korvane is locked now
