--TEST--
opcache preloading runs without the extension's request hooks; they are back for the request that follows
--SKIPIF--
<?php
if (!file_exists(getenv('KORVANE_PHP_EXTENSION_DIR') . '/opcache.so')) die('skip opcache.so not installed');
?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn-preload-hooks-' . getmypid();
@mkdir($dir);
chmod($dir, 0777);
// The preload script records the request start time the extension's request hook
// would have taken: 0 when the hook did not run.
file_put_contents("$dir/preload.php",
    "<?php file_put_contents(__DIR__ . '/seen', (string)korvane_test_request_start());\n");
$so = "$dir/korvane.so";
copy(getenv('KORVANE_TESTHOOKS_SO'), $so);
chmod($so, 0755);
chmod("$dir/preload.php", 0644);
$php = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'zend_extension=opcache.so',
        '-d', 'extension_dir=' . getenv('KORVANE_PHP_EXTENSION_DIR'),
        '-d', 'opcache.enable_cli=1', '-d', "opcache.preload=$dir/preload.php",
        '-d', "extension=$so", '-r', 'echo korvane_test_request_start() > 0 ? "hooks back" : "no hooks", "\n";'];
$root = trim(shell_exec('id -u')) === '0';
$cmd = $root ? array_merge(['/usr/sbin/runuser', '-u', 'nobody', '--'], $php) : $php;
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $dir);
$out = stream_get_contents($pipes[1]);
$err = stream_get_contents($pipes[2]);
echo "rc=", proc_close($p), "\n", $out, $err;
echo "preload saw request start: ", file_get_contents("$dir/seen"), "\n";
foreach (['preload.php', 'seen', 'korvane.so'] as $f) @unlink("$dir/$f");
rmdir($dir);
?>
--EXPECT--
rc=0
hooks back
preload saw request start: 0
