--TEST--
KORVANE_* environment twins override php.ini values, system-only ones too; refused values leave the INI value
--INI--
korvane.agent_socket=tcp://127.0.0.1:1
korvane.apm_lock_duration=120
korvane.log_level=3
korvane.apm_enabled=1
korvane.hostname=ini-host
--ENV--
KORVANE_AGENT_SOCKET=unix:///tmp/env.sock
KORVANE_APM_LOCK_DURATION=60
KORVANE_LOG_LEVEL=12
KORVANE_APM_ENABLED=0
--FILE--
<?php
foreach (['agent_socket', 'apm_lock_duration', 'log_level', 'apm_enabled', 'hostname'] as $k) {
    echo "korvane.$k=", ini_get("korvane.$k"), "\n";
}
// A value set by PHP code wins for the request and can be undone.
var_dump(ini_set('korvane.agent_socket', 'unix:///tmp/runtime.sock'));
echo ini_get('korvane.agent_socket'), "\n";
ini_restore('korvane.agent_socket');
echo ini_get('korvane.agent_socket'), "\n";
// Log levels above 4 or of more than one character are refused.
var_dump(ini_set('korvane.log_level', '7'), ini_set('korvane.log_level', '12'), ini_get('korvane.log_level'));
var_dump(ini_set('korvane.log_level', '4'), ini_get('korvane.log_level'));
?>
--EXPECTF--
%s (%d): [Info] opcache extension is not loaded
%s (%d): [Info] APCu extension is not loaded
%s (%d): [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
%s (%d): [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
%s (%d): [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
%s (%d): [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
%s[Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
korvane.agent_socket=unix:///tmp/env.sock
korvane.apm_lock_duration=60
korvane.log_level=3
korvane.apm_enabled=0
korvane.hostname=ini-host
string(20) "unix:///tmp/env.sock"
unix:///tmp/runtime.sock
unix:///tmp/env.sock
bool(false)
bool(false)
string(1) "3"
string(1) "3"
string(1) "4"
