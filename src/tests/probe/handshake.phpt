--TEST--
Handshake against a scripted agent: request lines, reply forms, keys, size blocks, header section (INI, constants, fn-args, timespans) and the profile that follows
--SKIPIF--
<?php if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO'); ?>
--FILE--
<?php
require __DIR__ . '/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_hs_' . getmypid();
@mkdir("$dir/app", 0777, true);
file_put_contents("$dir/app/script.php", '<?php function f() { return str_repeat("a", 3); } f(); f(); echo "script ran\n";');

function run_case(string $dir, string $query, array $replies, array $ini = []): array {
    $peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec", [array_merge(['readblank'], $replies, ['readall'])]);
    $cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'), '-d', 'korvane.log_level=3',
            '-d', "korvane.log_file=$dir/log", '-d', "korvane.agent_socket=unix://$dir/agent.sock"];
    foreach ($ini as $k => $v) { $cmd[] = '-d'; $cmd[] = "$k=$v"; }
    $cmd[] = "$dir/app/script.php";
    @unlink("$dir/log");
    $p = proc_open($cmd, [1 => ['pipe', 'w']], $pipes, null, ['KORVANE_QUERY' => $query]);
    $out = stream_get_contents($pipes[1]);
    $status = proc_close($p);
    $got = korvane_test_peer_received($peer, "$dir/rec");
    $log = preg_replace('/^.*\): /m', '  ', (string) @file_get_contents("$dir/log"));
    return [$out, $status, $got, $log];
}
function show(string $name, array $r): void {
    [$out, $status, $got, $log] = $r;
    [$request, $rest] = explode("\n\n", $got, 2) + [1 => ''];
    echo "== $name: exit=$status out=", trim($out), "\n", preg_replace('/php-[0-9.]+/', 'php-V', $request), "\n";
    echo "-- after the request: ", $rest === '' ? 'nothing' : 'a profile', "\n";
    foreach (explode("\n", $rest) as $line) {
        if (preg_match('/^(Korvane-Yaml-Size|Composer-Lock-Size|Ini-Settings|Constants|file-format|probed-envid|[^ ]*==>f\/|f==>str_repeat)/', $line)) {
            echo "   ", preg_replace('/\/\/.*/', '//...', $line), "\n";
        }
    }
    echo $log;
}

// A first sample with credentials, keys and a header section.
show('continue', run_case($dir, 'agentIds=other,me&profile_title=T%0A1&signature=S-1&flag_timespan=1&flag_fn_args=1', [
    "write:Korvane-Response: continue=true&progress=50&wait=0&first_sample=true\n"
    . "Korvane-Keys: 3600;RWQAAAAAAAAAAQ\n"
    . "Korvane-Ini: memory_limit\nKorvane-Ini: korvane.server_token\nKorvane-Ini: no_such_setting\n"
    . "Korvane-Const: E_ALL\nKorvane-Const: ReflectionMethod::IS_PUBLIC\nKorvane-Const: Nope::X\nKorvane-Const: NO_SUCH\n"
    . "Korvane-Fn-Args: str_repeat 2,x,0\nKorvane-Timespan: =f\nKorvane-Timespan: f\nX-Other: 1\n\n",
], ['korvane.server_id' => 'me', 'korvane.server_token' => 'tok', 'memory_limit' => '64M']));

// Size blocks: a zero-byte .korvane.yaml gives way to .korvane.yml; the lock's
// size is the bytes read, NUL included.
file_put_contents("$dir/app/.korvane.yaml", '');
file_put_contents("$dir/.korvane.yml", "metrics: {}\n");
file_put_contents("$dir/composer.lock", "{}\0x");
show('files', $files = run_case($dir, 'flag_yml=1&flag_composer=1&signature=S', [
    "write:Korvane-Response: continue=false&korvane_yml=true&composer_lock=true&first_sample=true\n",
    'sleep:0.2', "write:Korvane-Keys: 60;K\n\n",
]));
var_dump(str_contains($files[2], "\n\nKorvane-Yaml-Size: 12\nmetrics: {}\nComposer-Lock-Size: 4\n{}\0xfile-format: KorvaneProbe\n"));

// Refusals: nothing is profiled, the script's output and exit status stay.
show('error reply', run_case($dir, 'a=1&signature=S', ["write:Korvane-Error: 206 Buffer already full\n\n"]));
show('not an agent', run_case($dir, 'a=1&signature=S', ["write:HTTP/1.1 400 Bad Request\r\n"]));
show('keys without lifetime', run_case($dir, 'a=1&signature=S', ["write:Korvane-Response: continue=false\nKorvane-Keys: ;K\nKorvane-Ini: memory_limit\n\n"]));
// A lifetime of 0 (the agent's key period ends now): the profile goes on.
show('keys for this request only', run_case($dir, 'a=1&signature=S', ["write:Korvane-Response: continue=false\nKorvane-Keys: 0;K\nKorvane-Ini: memory_limit\n\n"]));
show('no keys', run_case($dir, 'a=1&signature=S', ["write:Korvane-Response: continue=false\nKorvane-Keys: 60;\n\n"]));
show('agent hangs up', run_case($dir, 'a=1&signature=S', ['close']));
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
== continue: exit=0 out=script ran
Korvane-Auth: me:tok
Korvane-Query: agentIds=other,me&profile_title=T%0A1&signature=S-1&aggreg_samples=1&profile_title=T%0A1
Korvane-Probe: php-V, timespan, config
-- after the request: a profile
   file-format: KorvaneProbe
   probed-envid: me
   Ini-Settings: memory_limit=64M&korvane.server_token=%2A%2A%2A%2A%2A%2A%2A%2A
   Constants: E_ALL=32767&IS_PUBLIC=1
   f==>str_repeat?2=3//...
   run_init::app/script.php==>f//...
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Info] Could not find ini setting 'no_such_setting'
  [Info] Could not find class 'nope' when parsing 'Korvane-Const'
  [Info] Could not find constant 'NO_SUCH'
  [Warning] Fn-args: argument 1 is non numeric for function str_repeat()
  [Info] Couldn't parse Korvane-Timespan, ignoring malformed line 'f'
  [Info] Ignored 1 lines from agent
  [Info] Korvane probe version 1.54.0~linux-x64-non_zts82
== files: exit=0 out=script ran
Korvane-Query: flag_yml=1&flag_composer=1&signature=S&aggreg_samples=1
Korvane-Probe: php-V, korvane_yml, composer_lock, config
-- after the request: a profile
   Korvane-Yaml-Size: 12
   Composer-Lock-Size: 4
   f==>str_repeat//...
   run_init::app/script.php==>f//...
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Info] Korvane probe version 1.54.0~linux-x64-non_zts82
bool(true)
== error reply: exit=0 out=script ran
Korvane-Query: a=1&signature=S&aggreg_samples=1
Korvane-Probe: php-V, config
-- after the request: nothing
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
== not an agent: exit=0 out=script ran
Korvane-Query: a=1&signature=S&aggreg_samples=1
Korvane-Probe: php-V, config
-- after the request: nothing
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
== keys without lifetime: exit=0 out=script ran
Korvane-Query: a=1&signature=S&aggreg_samples=1
Korvane-Probe: php-V, config
-- after the request: nothing
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Warning] Could not parse keys from agent: Unable to find max_age
== keys for this request only: exit=0 out=script ran
Korvane-Query: a=1&signature=S&aggreg_samples=1
Korvane-Probe: php-V, config
-- after the request: a profile
   file-format: KorvaneProbe
   Ini-Settings: memory_limit=128M
   f==>str_repeat//...
   run_init::app/script.php==>f//...
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Info] Korvane probe version 1.54.0~linux-x64-non_zts82
== no keys: exit=0 out=script ran
Korvane-Query: a=1&signature=S&aggreg_samples=1
Korvane-Probe: php-V, config
-- after the request: nothing
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Warning] Could not parse keys from agent: Unable to find a key
== agent hangs up: exit=0 out=script ran
Korvane-Query: a=1&signature=S&aggreg_samples=1
Korvane-Probe: php-V, config
-- after the request: nothing
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Warning] Error reading on socket : EOF
  [Error] APM: Locking APM for 300 seconds for reason: Error reading on socket
