--TEST--
Agent stream: a port the transports would dial wrapped (text after it, a sign or blanks in front, past 65535) reaches no listener
--INI--
korvane.log_level=2
korvane.log_file={PWD}/wrapped_port.log
--FILE--
<?php
// Real listeners on ports the system picks. {W} is the listener's port plus
// 65536 and {N} that port less 65536: the engine's transports cut both to the
// listener's own port {P}.
$tcp = stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
$udp = stream_socket_server('udp://127.0.0.1:0', $errno, $errstr, STREAM_SERVER_BIND);
function port($server): int {
    $name = stream_socket_get_name($server, false);
    return (int) substr($name, strrpos($name, ':') + 1);
}
$ports = ['tcp' => port($tcp), 'udp' => port($udp)];
$rows = [
    'tcp://127.0.0.1:{W}',
    'tcp://127.0.0.1:{W}/',
    'tcp://127.0.0.1:+{W}',
    'tcp://127.0.0.1:{W}x',
    'tcp://127.0.0.1: {W}',
    'tcp://127.0.0.1:00{W};x',
    'tcp://127.0.0.1:{N}',
    'tcp://127.0.0.1:{W}:1',
    'udp://127.0.0.1:{W}x',
    'udp://127.0.0.1: +{W}',
    // In range, read the same way: dialled as written.
    'tcp://127.0.0.1:{P}/',
    'tcp://127.0.0.1: +0{P}x',
    'udp://127.0.0.1:{P}x',
];
$refused = 0;
foreach ($rows as $i => $row) {
    $p = $ports[substr($row, 0, 3)];
    $address = strtr($row, ['{W}' => $p + 65536, '{N}' => $p - 65536, '{P}' => $p]);
    $r = korvane_test_stream($address, ["row $i\n"], 0);
    echo "$row => {$r['setup']}\n";
    $refused += $r['setup'] === 0;
}

// What reached the listeners: a last line sent to each as written marks the end,
// and everything queued before it has arrived by then.
foreach ($ports as $scheme => $p) korvane_test_stream("$scheme://127.0.0.1:$p", ["end\n"], 0);
$arrived = [];
foreach (['tcp' => $tcp, 'udp' => $udp] as $scheme => $server) {
    do {
        $read = [$server];
        $none = null;
        if (!stream_select($read, $none, $none, 10)) { echo "$scheme: no end line\n"; break; }
        if ($scheme === 'tcp') {
            $conn = stream_socket_accept($server, 10);
            $got = stream_get_contents($conn);
            fclose($conn);
        } else {
            $got = stream_socket_recvfrom($server, 100);
        }
        $arrived[] = trim($got);
    } while ($got !== "end\n");
}
foreach ($arrived as $line) {
    echo $line === 'end' ? "end\n" : $rows[(int) substr($line, 4)] . " arrived\n";
}
echo substr_count(file_get_contents(__DIR__ . '/wrapped_port.log'), '[Warning] Unable to create a network stream')
    === $refused ? "one refusal line each\n" : "refusal lines differ\n";
?>
--CLEAN--
<?php @unlink(__DIR__ . '/wrapped_port.log'); ?>
--EXPECT--
tcp://127.0.0.1:{W} => 0
tcp://127.0.0.1:{W}/ => 0
tcp://127.0.0.1:+{W} => 0
tcp://127.0.0.1:{W}x => 0
tcp://127.0.0.1: {W} => 0
tcp://127.0.0.1:00{W};x => 0
tcp://127.0.0.1:{N} => 0
tcp://127.0.0.1:{W}:1 => 0
udp://127.0.0.1:{W}x => 0
udp://127.0.0.1: +{W} => 0
tcp://127.0.0.1:{P}/ => 1
tcp://127.0.0.1: +0{P}x => 1
udp://127.0.0.1:{P}x => 1
tcp://127.0.0.1:{P}/ arrived
tcp://127.0.0.1: +0{P}x arrived
end
udp://127.0.0.1:{P}x arrived
end
one refusal line each
