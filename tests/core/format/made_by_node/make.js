// Writes doubles.txt: for each 64-bit pattern read on standard input (16 hex
// digits a line), the pattern and JavaScript's JSON.stringify of that double,
// the number form canonical JSON must match. Made once with Debian's nodejs:
//   cut -d' ' -f1 doubles.txt | node make.js > doubles.new && mv doubles.new doubles.txt
const fs = require("fs");
const b = Buffer.alloc(8);
const out = [];
for (const h of fs.readFileSync(0, "utf8").trim().split("\n")) {
  b.writeBigUInt64BE(BigInt("0x" + h));
  out.push(h + " " + JSON.stringify(b.readDoubleBE(0)));
}
process.stdout.write(out.join("\n") + "\n");
