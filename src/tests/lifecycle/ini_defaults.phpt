--TEST--
every korvane.* setting exists with its default
--FILE--
<?php
foreach (ini_get_all('korvane', false) as $name => $value) {
    echo "$name=", var_export($value, true), "\n";
}
$all = ini_get_all('korvane');
echo "browser key access: ", $all['korvane.apm_browser_key']['access'], "\n";
echo "lock duration access: ", $all['korvane.apm_lock_duration']['access'], "\n";
echo "log level access: ", $all['korvane.log_level']['access'], "\n";
// System-only settings cannot change at run time.
var_dump(ini_set('korvane.apm_lock_duration', '5'), ini_get('korvane.apm_lock_duration'));
?>
--EXPECT--
korvane.agent_socket='unix:///var/run/korvane/agent.sock'
korvane.apm_browser_key=''
korvane.apm_enable_automatic_browser_probe='1'
korvane.apm_enabled='0'
korvane.apm_lock_duration='300'
korvane.env_id=''
korvane.env_token=''
korvane.hostname=''
korvane.log_file=''
korvane.log_level='1'
korvane.server_id=''
korvane.server_token=''
browser key access: 4
lock duration access: 4
log level access: 7
bool(false)
string(3) "300"
