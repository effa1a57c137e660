--TEST--
id/token pairs share one field (the later applied entry wins), the environment marks its stage, an empty host name is the machine's
--INI--
korvane.env_id=ini-id
korvane.env_token=ini-token
korvane.server_token=server-token
korvane.hostname=
--ENV--
KORVANE_LOG_LEVEL=4
--FILE--
<?php
$s = korvane_test_settings();
// korvane.server_id is unset: its empty default is applied after korvane.env_id.
var_dump($s['env_id'], $s['env_token'], $s['log_level'], $s['credential_stage']);
var_dump($s['hostname'] === gethostname());

$cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'),
        '-d', 'korvane.env_id=ini-id', '-r', 'var_export(korvane_test_settings()); echo "\n";'];
$p = proc_open($cmd, [1 => ['pipe', 'w']], $pipes, null, ['KORVANE_ENV_ID' => 'env-id']);
$child = eval('return ' . stream_get_contents($pipes[1]) . ';');
proc_close($p);
var_dump($child['env_id'], $child['credential_stage'], $child['agent_socket'], $child['apm_lock_duration']);

// Changing a credential at run time records the run-time stage.
ini_set('korvane.env_token', 'runtime-token');
$s = korvane_test_settings();
var_dump($s['env_token'], $s['credential_stage']);
?>
--EXPECTF--
%s[Debug] APM: disabled
%s (%d): [Info] opcache extension is not loaded
%s (%d): [Info] APCu extension is not loaded
%s (%d): [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
%s (%d): [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
%s (%d): [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
%s (%d): [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
%s[Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
%s[Debug] APM: disabling for CLI
string(0) ""
string(12) "server-token"
int(4)
int(1)
bool(true)
string(6) "env-id"
int(256)
string(34) "unix:///var/run/korvane/agent.sock"
int(300)
string(13) "runtime-token"
int(16)
