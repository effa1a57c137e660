--TEST--
MAGENTO_CLOUD_PROJECT fills id and token only when both are empty
--ENV--
MAGENTO_CLOUD_PROJECT=abc
--FILE--
<?php
echo ini_get('korvane.env_id'), ' ', ini_get('korvane.env_token'), "\n";

$cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('KORVANE_SO'),
        '-r', 'echo ini_get("korvane.env_id"), "|", ini_get("korvane.env_token"), "\n";'];
$env = ['MAGENTO_CLOUD_PROJECT' => 'abc', 'KORVANE_SERVER_ID' => 'given-id'];
$p = proc_open($cmd, [1 => ['pipe', 'w']], $pipes, null, $env);
echo stream_get_contents($pipes[1]);
proc_close($p);
?>
--EXPECT--
magento_abc magento_abc
|
