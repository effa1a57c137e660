--TEST--
opcache preloading with korvane loaded runs without its request hooks and exits 0 as an unprivileged user
--SKIPIF--
<?php
if (!file_exists(getenv('KORVANE_PHP_EXTENSION_DIR') . '/opcache.so')) die('skip opcache.so not installed');
if (function_exists('posix_getuid') && posix_getuid() === 0 && !is_executable('/usr/sbin/runuser')) die('skip runuser needed as root');
?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn-preload-' . getmypid();
@mkdir($dir, 0755);
chmod($dir, 0755);
file_put_contents("$dir/preload.php", "<?php function kvn_preloaded() { return 'preloaded'; }\n");
chmod("$dir/preload.php", 0644);
$so = "$dir/korvane.so";
copy(getenv('KORVANE_SO'), $so);  // readable by the unprivileged user wherever the build lies
chmod($so, 0755);

$php = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'zend_extension=opcache.so',
        '-d', 'extension_dir=' . getenv('KORVANE_PHP_EXTENSION_DIR'),
        '-d', 'opcache.enable_cli=1', '-d', "opcache.preload=$dir/preload.php",
        '-d', "extension=$so",
        '-r', 'echo kvn_preloaded(), " ", function_exists("opcache_get_status") ? "opcache" : "-", "\n";'];
$root = function_exists('posix_getuid') ? posix_getuid() === 0 : trim(shell_exec('id -u')) === '0';
$cmd = $root ? array_merge(['/usr/sbin/runuser', '-u', 'nobody', '--'], $php) : $php;
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, $dir);
$out = stream_get_contents($pipes[1]);
$err = stream_get_contents($pipes[2]);
echo "rc=", proc_close($p), "\n", $out, $err;
unlink("$dir/preload.php");
unlink($so);
rmdir($dir);
?>
--EXPECT--
rc=0
preloaded opcache
