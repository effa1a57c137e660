--TEST--
the information page never shows tokens or profiling queries in the clear
--INI--
korvane.agent_socket=unix:///nonexistent/korvane-test.sock
korvane.server_token=ini-token-0123456789abcdef
korvane.env_id=visible-id
--ENV--
KORVANE_ENV_TOKEN=env-token-fedcba9876543210
KORVANE_QUERY=agentIds=x&expires=1&signature=secret-signature-value
HTTP_X_KORVANE_QUERY=header-query-with-signature-value
--FILE--
<?php
ob_start();
phpinfo(INFO_MODULES);
$page = ob_get_clean();
foreach (['ini-token-0123456789abcdef', 'env-token-fedcba9876543210', 'secret-signature-value',
          'header-query-with-signature-value'] as $secret) {
    var_dump(str_contains($page, $secret));
}
foreach (explode("\n", $page) as $line) {
    $line = trim($line);
    if (preg_match('/^(korvane\.(env|server)_token|KORVANE_|X-Korvane-Query|Main instance|Korvane =>|Main instance info|Output stream|Signature validated|EnvId validated|Fully decoded)/', $line)) {
        echo $line, "\n";
    }
}
?>
--EXPECTF--
%s[Error] APM: Locking APM for 300 seconds for reason: Cannot connect to the agent
bool(false)
bool(false)
bool(false)
bool(false)
Korvane => enabled
Korvane => 1.54.0~linux-x64-non_zts8%d
Main instance trigger mode => CLI autotriggered
Main instance => enabled
Main instance info
Output stream => Could not set up, please check your configuration
Signature validated => no
EnvId validated => no
Fully decoded => no
KORVANE_ENV_TOKEN => env-********
KORVANE_QUERY => agen********
X-Korvane-Query => head********
korvane.env_token => env-******** => env-********
korvane.server_token => ini-******** => ini-********
