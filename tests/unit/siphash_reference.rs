// Reference SipHash for the unit tests, from Debian's packaged siphasher crate.
// stdin: lines "<rounds 13|24> <k0 hex> <k1 hex> <message hex>"; stdout: "<h1 hex> <h2 hex>".
use siphasher::sip128::{Hasher128, SipHasher13, SipHasher24};
use std::hash::Hasher;
use std::io::{self, BufRead, Write};

fn unhex(s: &str) -> Vec<u8> {
    (0..s.len() / 2).map(|i| u8::from_str_radix(&s[2 * i..2 * i + 2], 16).unwrap()).collect()
}

fn main() {
    let stdin = io::stdin();
    let mut out = io::stdout().lock();
    for line in stdin.lock().lines() {
        let line = line.unwrap();
        let f: Vec<&str> = line.split(' ').collect();
        let k0 = u64::from_str_radix(f[1], 16).unwrap();
        let k1 = u64::from_str_radix(f[2], 16).unwrap();
        let msg = unhex(f.get(3).copied().unwrap_or(""));
        let h = if f[0] == "13" {
            let mut s = SipHasher13::new_with_keys(k0, k1);
            s.write(&msg);
            s.finish128()
        } else {
            let mut s = SipHasher24::new_with_keys(k0, k1);
            s.write(&msg);
            s.finish128()
        };
        writeln!(out, "{:016x} {:016x}", h.h1, h.h2).unwrap();
    }
}
