--TEST--
Signature check with the agents' keys: no key passes unverified, a good query verifies, an altered one fails, keys lines replace the store
--INI--
korvane.log_level=3
korvane.log_file={PWD}/signature.log
--FILE--
<?php
// Keys made here, in signify form, URL-safe as the service writes them.
function signify_key(string $fp, string $pk): string { return strtr(base64_encode("Ed$fp$pk"), '+/', '-_'); }
function signify_sig(string $fp, string $sig): string { return strtr(base64_encode("Ed$fp$sig"), '+/', '-_'); }
$pair = sodium_crypto_sign_keypair();
$fp = random_bytes(8);
$other = sodium_crypto_sign_keypair();
$key = signify_key($fp, sodium_crypto_sign_publickey($pair));
$other_key = signify_key(random_bytes(8), sodium_crypto_sign_publickey($other));
$signed = 'agentIds=a&expires=4102444800&profileSlot=s1';
$sig = signify_sig($fp, sodium_crypto_sign_detached($signed, sodium_crypto_sign_secretkey($pair)));
$good = "$signed&signature=" . urlencode($sig) . '&aggreg_samples=3';
$altered = str_replace('profileSlot=s1', 'profileSlot=s2', $good);  // never inside the random signature

echo "no keys: ", json_encode(korvane_test_check_signature($good)), "\n";
echo "bad keys lines: ", korvane_test_take_keys(";$key"), korvane_test_take_keys("60;"), korvane_test_take_keys("60"), "\n";
echo "still no keys: ", json_encode(korvane_test_check_signature($good)), "\n";
// A lifetime of 0: the keys serve this request, not a later one.
echo "keys valid now: ", korvane_test_take_keys("0;$key"), " ", json_encode(korvane_test_check_signature($good)), "\n";
echo "keys: ", korvane_test_take_keys("3600;$other_key,$key\n"), "\n";
echo "good: ", json_encode(korvane_test_check_signature($good)), "\n";
echo "altered: ", json_encode(korvane_test_check_signature($altered)), "\n";
echo "only the other key: ", korvane_test_take_keys("3600;$other_key"), " ", json_encode(korvane_test_check_signature($good)), "\n";

$log = file_get_contents(__DIR__ . '/signature.log');
echo preg_replace('/^.*\): /m', '', $log);
// The log never holds the signature or the signed query whole.
var_dump(str_contains($log, strtr($sig, '-_', '+/')), str_contains($log, $sig), str_contains($log, $signed));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/signature.log'); ?>
--EXPECTF--
no keys: [0,false]
bad keys lines: -1-1-1
still no keys: [0,false]
keys valid now: 0 [0,true]
keys: 0
good: [0,true]
altered: [-1,false]
only the other key: 0 [-1,false]
[Info] opcache extension is not loaded
[Info] APCu extension is not loaded
[Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
[Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
[Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
[Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
[Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
[Info] No key found in memory or key expired, continuing without validation
[Warning] Could not parse keys from agent: Unable to find max_age
[Warning] Could not parse keys from agent: Unable to find a key
[Warning] Could not parse keys from agent: Unable to find ";" delimiter
[Info] No key found in memory or key expired, continuing without validation
[Warning] verification failed: checked against wrong key
[Info] Signature is not valid with key '%s'
[Warning] verification failed: checked against wrong key
[Info] Signature is not valid with key '%s'
[Info] Signature is not valid with key '%s'
[Warning] Tried every key, none could verify signature
[Warning] verification failed: checked against wrong key
[Info] Signature is not valid with key '%s'
[Warning] Tried every key, none could verify signature
bool(false)
bool(false)
bool(false)
