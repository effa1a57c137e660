<?php
// Plays the extension against a running agent: one profile sample, or one
// trace, over a unix socket; prints what it read for the test to check.
// Usage: php agent_peer.php <socket> sample <query> <features> <profile file>
//        php agent_peer.php <socket> trace

$path = $argv[1];
$mode = $argv[2];
$s = stream_socket_client("unix://$path", $errno, $errstr, 5);
if (!$s) { fwrite(STDERR, "connect: $errstr\n"); exit(2); }
stream_set_timeout($s, 10);

function line($s) {
    $l = fgets($s, 65536);
    if ($l === false) { return ""; }
    return $l;
}

if ($mode === 'sample') {
    [, , , $query, $features, $file] = $argv;
    fwrite($s, "Korvane-Query: $query\nKorvane-Probe: php-" . PHP_VERSION . ", $features\n\n");
    $reply = line($s);
    echo "REPLY ", $reply;
    if (strncmp($reply, "Korvane-Error", 13) === 0) {
        while (($l = line($s)) !== "") echo "MORE ", $l;
        exit(0);
    }
    echo "KEYS ", line($s);
    parse_str(substr(rtrim($reply, "\n"), strlen("Korvane-Response: ")), $r);
    if (($r['korvane_yml'] ?? '') === 'true') fwrite($s, "Korvane-Yaml-Size: 0\n");
    if (($r['composer_lock'] ?? '') === 'true') fwrite($s, "Composer-Lock-Size: 0\n");
    while (($h = line($s)) !== "\n" && $h !== "") echo "HEADER ", $h;
    fwrite($s, file_get_contents($file));
    stream_socket_shutdown($s, STREAM_SHUT_WR);
    echo "END ", json_encode(stream_get_contents($s)), "\n";
} elseif ($mode === 'trace') {
    fwrite($s, "file-format: KorvaneApm\nkorvane-auth: id1:tok1\ntimestamp: 1700000000\nsample-rate: 1\n" .
        "capabilities: trace, profile\nconfig-version: \n\n");
    while (($l = line($s)) !== "") echo "LINE ", $l;
}
