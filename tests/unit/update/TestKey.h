#pragma once
// TEST KEY — for tests only. This Ed25519 pair signs the archives that tests make; it is public
// in the repository and must never be built into a program that people install.

namespace corvandel::testing {

inline constexpr const char* kTestUpdatePrivateSeed = "J/DiwIpI/7/6Wc9kiwzeA88Pd4Hk6fSkRRSpkv0pZVo=";
inline constexpr const char* kTestUpdatePublicKey = "w2d6IgHOjaV8zFj45tkP/uqlHg9AY76hLVPhlq8Lqmg=";

}  // namespace corvandel::testing
