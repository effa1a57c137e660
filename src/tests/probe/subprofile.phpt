--TEST--
Sub-profile queries: made only on a profile's first sample, from a copy of the query without the per-request options, with the parent id and a new id each time
--SKIPIF--
<?php if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO'); ?>
--FILE--
<?php
require __DIR__ . '/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_sub_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/script.php", '<?php echo json_encode([korvane_test_subprofile_query(), korvane_test_subprofile_query()]), "\n";');
$cases = [
    'top level, first sample' => ['agentIds=a&aggreg_samples=5&no_anon=1&b=2&signature=S&no_pruning=1', 'first_sample=true'],
    'itself a sub-profile' => ['agentIds=a&sub_profile=root:mine&signature=S', 'first_sample=true'],
    'later sample' => ['agentIds=a&signature=S', ''],
];
foreach ($cases as $name => [$query, $flag]) {
    $peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
        [['readblank', "write:Korvane-Response: continue=false&$flag\nKorvane-Keys: 60;K\n\n", 'readall']]);
    $p = proc_open([PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'),
                    '-d', "korvane.agent_socket=unix://$dir/agent.sock", "$dir/script.php"],
                   [1 => ['pipe', 'w']], $pipes, null, ['KORVANE_QUERY' => $query]);
    $out = json_decode(stream_get_contents($pipes[1]), true);
    proc_close($p);
    korvane_test_peer_received($peer, "$dir/rec");
    echo "== $name\n";
    if ($out[0] === null) { echo "none\n"; continue; }
    foreach ($out as $q) {
        echo preg_replace('/:[A-Za-z0-9]{9}$/', ':<id>', $q['query']), "\n";
        var_dump($q['header'] === 'X-Korvane-Query: ' . $q['query'], (bool) preg_match('/^[a-z]*:[A-Za-z0-9]{9}$/', $q['sub_profile']));
    }
    var_dump($out[0]['sub_profile'] !== $out[1]['sub_profile']);
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
== top level, first sample
agentIds=a&b=2&signature=S&sub_profile=:<id>
bool(true)
bool(true)
agentIds=a&b=2&signature=S&sub_profile=:<id>
bool(true)
bool(true)
bool(true)
== itself a sub-profile
agentIds=a&signature=S&sub_profile=mine:<id>
bool(true)
bool(true)
agentIds=a&signature=S&sub_profile=mine:<id>
bool(true)
bool(true)
bool(true)
== later sample
none
