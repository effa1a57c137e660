--TEST--
after a request changed a credential at run time, the next request sees the stage of the master value again
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn-stage-' . getmypid();
@mkdir($dir);
file_put_contents("$dir/r.php", '<?php if (isset($_GET["set"])) ini_set("korvane.env_token", "runtime");'
    . ' echo korvane_test_settings()["credential_stage"], "\n";');
// Rows: the master value from php.ini (stage 1) and from the environment (stage 256).
foreach ([[['-d', 'korvane.env_token=ini'], []], [[], ['KORVANE_ENV_TOKEN' => 'env']]] as [$ini, $env]) {
    $cmd = array_merge([getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO')],
                       $ini, ['-S', '127.0.0.1:0', '-t', $dir]);
    $server = proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
    preg_match('/127\.0\.0\.1:(\d+)/', fgets($pipes[2]), $m);
    $url = "http://127.0.0.1:{$m[1]}/r.php";
    echo file_get_contents($url), file_get_contents("$url?set=1"), file_get_contents($url);
    proc_terminate($server);
    proc_close($server);
}
unlink("$dir/r.php");
rmdir($dir);
?>
--EXPECT--
1
16
1
256
16
256
