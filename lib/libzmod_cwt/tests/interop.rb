#!/usr/bin/env ruby
# frozen_string_literal: true

# COSE keys and messages made with ruby-cose where it has the algorithm (ES256, PS256,
# HMAC 256/64 and 256/256): its key serialisation and its Sig_structure/MAC_structure,
# signed with Ruby's OpenSSL. ruby-cose checks its own COSE_Mac0 messages; its ES256 and
# PS256 verification builds keys in a way OpenSSL 3 refuses, so those it only builds.
#
#   interop.rb make ALG KID
#       prints two lines of hex: the public COSE_Key (kid and alg added) and the message

require "cose"
require "cbor"
require "openssl"

alg = Integer(ARGV[1])
kid = ARGV[2].b
algorithm = COSE::Algorithm.find(alg) || abort("no algorithm #{alg}")
protected_headers = { 1 => alg, 4 => kid }
payload = CBOR.encode({ 1 => "ruby-cose", 4 => 1_444_064_944 })

if [4, 5].include?(alg)
  secret = OpenSSL::Random.random_bytes(32)
  key = COSE::Key::Symmetric.new(k: secret, kid: kid, alg: alg)
  draft = COSE::Mac0.new(protected_headers: protected_headers, unprotected_headers: {},
                         payload: payload, tag: "".b)
  tag = algorithm.mac(secret, draft.send(:data))
  message = CBOR::Tagged.new(17, [CBOR.encode(protected_headers), {}, payload, tag])
  COSE::Mac0.deserialize(CBOR.encode(message)).verify(key)
else
  pkey = alg == -37 ? OpenSSL::PKey::RSA.new(2048) : OpenSSL::PKey::EC.generate("prime256v1")
  cose_key = alg == -37 ? COSE::Key::RSA.from_pkey(pkey.public_key) : COSE::Key::EC2.from_pkey(pkey)
  map = cose_key.map.reject { |label, _| label == -4 } # the public parameters only
  map[2] = kid
  map[3] = alg
  key = Struct.new(:map).new(map)
  draft = COSE::Sign1.new(protected_headers: protected_headers, unprotected_headers: {},
                          payload: payload, signature: "".b)
  tbs = draft.send(:verification_data)
  signature =
    if alg == -37
      pkey.sign_pss("SHA256", tbs, salt_length: 32, mgf1_hash: "SHA256")
    else
      der = OpenSSL::ASN1.decode(pkey.sign("SHA256", tbs))
      der.value.map { |i| i.value.to_s(2).rjust(32, "\0") }.join
    end
  message = CBOR::Tagged.new(18, [CBOR.encode(protected_headers), {}, payload, signature])
end
puts CBOR.encode(key.map).unpack1("H*")
puts CBOR.encode(message).unpack1("H*")
