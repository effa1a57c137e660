--TEST--
Query decoding: signature and signed part, switches, samples, threshold, expiry and malformed queries
--INI--
korvane.log_level=3
korvane.log_file={PWD}/decode_query.log
--FILE--
<?php
$cases = [
    // Options: one-character switches only; "0" clears CPU/memory, "false" does not.
    'flag_nw=1&flag_fn_args=true&flag_cpu=0&flag_memory=false&signature=S',
    'flag_no_builtins=1&flag_pdo=1&flag_sessions=1&flag_yml=1&no_signature_forwarding=1&signature=S',
    'flag_composer=1&no_pruning=1&no_anon=1&auto_enable=01&signature=S',
    'auto_enable=0&aggreg_samples=12abc&signature=S',
    'aggreg_samples=x&signature=S',
    'flag_timespan=1&timespan_threshold=25ms&signature=S',
    'flag_timespan=1&timespan_threshold=-5&signature=S',
    'timespan_threshold=25&signature=S',
    // URL-decoded values; a value with brackets counts as absent; malformed escapes stay.
    'profile_title=A%20%26%20B&sub_profile=p:q&agentIds=a,request-id-korvane-yml&config_yml[]=x&signature=ab-_c%zz',
    // Expiry: 0 and non-numbers never expire; a past instant does.
    'expires=0&signature=S',
    'expires=soon&signature=S',
    'expires=1000&signature=S',
    'expires=4102444800&signature=S',
    // Malformed: no signature, signature first, signature as an array.
    'a=1&b=2',
    'signature=S&a=1',
    'a=1&signature[]=S',
];
foreach ($cases as $q) {
    $d = korvane_test_decode_query($q);
    if ($d === false) { echo "$q => refused\n"; continue; }
    printf("%s => pf=0x%x rf=0x%x samples=%d threshold=%d expires=%s signed=[%s] sig=[%s/%s] title=%s sub=%s ids=%s yml=%s\n",
        $q, $d['profiling_flags'], $d['request_flags'], $d['samples'], $d['timespan_threshold'],
        $d['expires'], $d['signed_part'], $d['signature'], $d['fixed_signature'],
        var_export($d['profile_title'], true), var_export($d['sub_profile'], true),
        var_export($d['agent_ids'], true), var_export($d['config_yml'], true));
}
echo preg_replace('/^.*\): /m', '', file_get_contents(__DIR__ . '/decode_query.log'));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/decode_query.log'); ?>
--EXPECT--
flag_nw=1&flag_fn_args=true&flag_cpu=0&flag_memory=false&signature=S => pf=0x14 rf=0x1 samples=1 threshold=0 expires=0 signed=[flag_nw=1&flag_fn_args=true&flag_cpu=0&flag_memory=false] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
flag_no_builtins=1&flag_pdo=1&flag_sessions=1&flag_yml=1&no_signature_forwarding=1&signature=S => pf=0x10af rf=0x11 samples=1 threshold=0 expires=0 signed=[flag_no_builtins=1&flag_pdo=1&flag_sessions=1&flag_yml=1&no_signature_forwarding=1] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
flag_composer=1&no_pruning=1&no_anon=1&auto_enable=01&signature=S => pf=0x6 rf=0x2c samples=1 threshold=0 expires=0 signed=[flag_composer=1&no_pruning=1&no_anon=1&auto_enable=01] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
auto_enable=0&aggreg_samples=12abc&signature=S => pf=0x6 rf=0x0 samples=12 threshold=0 expires=0 signed=[auto_enable=0&aggreg_samples=12abc] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
aggreg_samples=x&signature=S => pf=0x6 rf=0x1 samples=0 threshold=0 expires=0 signed=[aggreg_samples=x] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
flag_timespan=1&timespan_threshold=25ms&signature=S => pf=0xc06 rf=0x1 samples=1 threshold=25 expires=0 signed=[flag_timespan=1&timespan_threshold=25ms] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
flag_timespan=1&timespan_threshold=-5&signature=S => pf=0x406 rf=0x1 samples=1 threshold=0 expires=0 signed=[flag_timespan=1&timespan_threshold=-5] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
timespan_threshold=25&signature=S => pf=0x6 rf=0x1 samples=1 threshold=0 expires=0 signed=[timespan_threshold=25] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
profile_title=A%20%26%20B&sub_profile=p:q&agentIds=a,request-id-korvane-yml&config_yml[]=x&signature=ab-_c%zz => pf=0x6 rf=0x1 samples=1 threshold=0 expires=0 signed=[profile_title=A%20%26%20B&sub_profile=p:q&agentIds=a,request-id-korvane-yml&config_yml[]=x] sig=[ab-_c%zz/ab+/c%zz] title='A & B' sub='p:q' ids='a,request-id-korvane-yml' yml=NULL
expires=0&signature=S => pf=0x6 rf=0x1 samples=1 threshold=0 expires=0 signed=[expires=0] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
expires=soon&signature=S => pf=0x6 rf=0x1 samples=1 threshold=0 expires=0 signed=[expires=soon] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
expires=1000&signature=S => refused
expires=4102444800&signature=S => pf=0x6 rf=0x1 samples=1 threshold=0 expires=4102444800 signed=[expires=4102444800] sig=[S/S] title=NULL sub=NULL ids=NULL yml=NULL
a=1&b=2 => refused
signature=S&a=1 => refused
a=1&signature[]=S => refused
[Info] opcache extension is not loaded
[Info] APCu extension is not loaded
[Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
[Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
[Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
[Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
[Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
[Info] Request has expired, discarding
[Info] Can't find signature in query string
[Warning] Malformed request, can't parse signature string
[Info] Can't find signature in query string
