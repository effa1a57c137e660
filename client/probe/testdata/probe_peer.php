<?php
// Speaks the extension's side of the probe session protocol over a unix
// socket and prints what it read, one fact per line, for the test to check.
// Usage: php probe_peer.php <socket path> profile|trace|query

[$_, $path, $mode] = $argv;
$s = stream_socket_client("unix://$path", $errno, $errstr, 5);
if (!$s) { fwrite(STDERR, "connect: $errstr\n"); exit(2); }
stream_set_timeout($s, 5);

function line($s) {
    $l = fgets($s, 4096);
    if ($l === false) { fwrite(STDERR, "read failed\n"); exit(3); }
    return $l;
}

// The extension's value escaping inside the query line.
function esc($v) {
    return strtr($v, ["%" => "%25", "\n" => "%0A", "\r" => "%0D", "&" => "%26", "+" => "%2B", "=" => "%3D", "@" => "%40"]);
}

if ($mode === 'profile') {
    $yamlQuery = "metrics:\n  q:\n    timeline: true\n    matching_calls:\n      php:\n        - callee: \"=from_query\"\n";
    $configYml = base64_encode(gzencode($yamlQuery));
    fwrite($s, "Korvane-Auth: probe-id:probe-token\n");
    fwrite($s, "Korvane-Query: agentIds=probe-id&profileSlot=slot1&signature=SIG" .
        "&aggreg_samples=1&profile_title=" . esc("A & B") . "&config_yml=" . esc($configYml) . "\n");
    fwrite($s, "Korvane-Probe: php-" . PHP_VERSION . ", korvane_yml, timespan, composer_lock, config\n");
    fwrite($s, "\n");
    $reply = line($s);
    echo "REPLY ", $reply;
    parse_str(substr(rtrim($reply, "\n"), strlen("Korvane-Response: ")), $r);
    foreach (['continue', 'korvane_yml', 'composer_lock', 'first_sample'] as $k) {
        echo "FLAG $k=", $r[$k] ?? '-', "\n";
    }
    $keys = line($s);
    [$lifetime, $list] = explode(';', substr(rtrim($keys, "\n"), strlen("Korvane-Keys: ")), 2);
    echo "KEYS lifetime=$lifetime keys=$list\n";
    if (($r['korvane_yml'] ?? '') === 'true') {
        $yaml = "metrics:\n  f:\n    timeline: true\n    matching_calls:\n      php:\n        - callee: \"=from_file\"\n";
        fwrite($s, "Korvane-Yaml-Size: " . strlen($yaml) . "\n" . $yaml);
    }
    if (($r['composer_lock'] ?? '') === 'true') {
        fwrite($s, "Composer-Lock-Size: 0\n");
    }
    while (($h = line($s)) !== "\n") {
        echo "HEADER ", $h;
    }
    fwrite($s, "file-format: KorvaneProbe\nCost-Dimensions: wt\n\nmain()//1 42\n");
    stream_socket_shutdown($s, STREAM_SHUT_WR);
    echo "DONE\n";
} elseif ($mode === 'trace') {
    fwrite($s, "file-format: KorvaneApm\ntimestamp: 1700000000\nsample-rate: 1\n" .
        "capabilities: trace, profile\nconfig-version: \n\n");
    $status = line($s);
    parse_str(substr(rtrim($status, "\n"), strlen("status: ")), $st);
    echo "STATUS success=", $st['success'], " update_config=", $st['update_config'], "\n";
    while (($l = line($s)) !== "\n") {
        echo "CONFIG ", $l;
    }
} elseif ($mode === 'query') {
    fwrite($s, "file-format: KorvaneApmRequestProfileQuery\nuri: /checkout\nmethod: GET\nkey-page-id: kp1\n\n");
    $status = line($s);
    parse_str(substr(rtrim($status, "\n"), strlen("status: ")), $st);
    echo "STATUS success=", $st['success'], "\n";
    $q = line($s);
    echo "QUERY ", substr($q, strlen("korvane-query: "));
    echo "END ", json_encode(line($s)), "\n";
}
