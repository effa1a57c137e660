<?php
// Plays the extension against a running agent over its unix socket and prints
// what it read, one fact per line.
// Usage: php probe.php <socket path> profile <signed query line> <profile body file>
//        php probe.php <socket path> trace <credentials> [<uri>]

[$_, $path, $mode] = $argv;
$s = stream_socket_client("unix://$path", $errno, $errstr, 5);
if (!$s) { fwrite(STDERR, "connect: $errstr\n"); exit(2); }
stream_set_timeout($s, 10);

function line($s) {
    $l = fgets($s, 65536);
    if ($l === false) { fwrite(STDERR, "read failed\n"); exit(3); }
    return $l;
}

if ($mode === 'profile') {
    [$query, $bodyFile] = [$argv[3], $argv[4]];
    fwrite($s, "Korvane-Query: $query\n");
    fwrite($s, "Korvane-Probe: php-" . PHP_VERSION . "\n\n");
    $reply = line($s);
    echo "REPLY ", $reply;
    if (strpos($reply, "Korvane-Response:") !== 0) exit(4);
    $keys = line($s);
    echo "KEYS ", strlen($keys) > 20 ? "present" : "missing", "\n";
    while (($h = line($s)) !== "\n") {
        echo "HEADER ", $h;
    }
    fwrite($s, file_get_contents($bodyFile));
    stream_socket_shutdown($s, STREAM_SHUT_WR);
    echo "SENT\n";
} elseif ($mode === 'trace') {
    $uri = $argv[4] ?? '/checkout?card=4111';
    fwrite($s, "file-format: KorvaneApm\nKorvane-Auth: {$argv[3]}\ntimestamp: " . time() .
        "\nsample-rate: 1\ncapabilities: trace\nuri: $uri\nconfig-version: \n\n");
    $status = line($s);
    echo "STATUS ", $status;
    while (($l = line($s)) !== "\n") {
        echo "CONFIG ", $l;
    }
}
