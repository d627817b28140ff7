// The enciphered resource repository: a resource of up to eight pieces of arbitrary bytes is
// deciphered with the key of the first 32 bytes. Forged or damaged blocks are refused.
#include "frame/EncipheredRepository.h"
#include "tests/fuzz/FuzzTarget.h"

#include <algorithm>

KESTRION_FUZZ_TARGET(resourceRepository)
{
	using namespace Kestrion;
	Fuzz::Input input(p_data, p_size);
	Resource::Table table;
	for (auto& b : table.key)
		b = input.byte();
	const size_t pieceCount = 1 + input.byte() % 8;
	const auto parts = input.parts(pieceCount);
	Resource::TableEntry entry{"resource", {}};
	for (const auto& part : parts)
		entry.pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
	table.entries.push_back(entry);
	CT::EncipheredRepository repository("Fuzz", table);
	const auto plain = repository.query("resource");
	Fuzz::check(!repository.query("other").has_value(), "unknown names are not found");
	if (plain)
	{
		// A block that deciphers is authentic: enciphering its plain text again round-trips it.
		auto again = Cryptography::MonoCypher::encrypt(plain->view(), table.key);
		Fuzz::check(again.has_value(), "plain text enciphers");
		auto back = Cryptography::MonoCypher::decrypt(again->view(), table.key);
		Fuzz::check(back && back->size() == plain->size() && std::equal(back->data(), back->data() + back->size(), plain->data()), "enciphering round-trips");
	}
	return 0;
}
