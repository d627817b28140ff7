// Enciphered resource repositories: deciphering, pieces, tampering and routing through the host.
#include "frame/EncipheredRepository.h"
#include "frame/Repository_KestrionCT.h"
#include "host/core/LogCapture.h"
#include "tests/support/CheckoutPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

// Declared outside the unnamed namespace, where the name would get internal linkage and no longer
// refer to the table defined elsewhere.
const Kestrion::Resource::Table& kestrionResources_Test();

namespace
{
	using namespace Kestrion;

	// Binary mode keeps line endings as they are, since the comparison is byte for byte. A file
	// that can't be opened reads as empty text.
	std::string fileText(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	// A failed ASSERT_TRUE returns from this helper only, so the names after it go unchecked while
	// the calling test carries on.
	void expectEveryResourceDeciphersToItsSource(const CT::EncipheredRepository& repository, const std::filesystem::path& root)
	{
		for (const auto& name : repository.names())
		{
			auto plain = repository.query(name);
			ASSERT_TRUE(plain) << name;
			EXPECT_EQ(plain->text(), fileText(root / name)) << name;
		}
	}

	TEST(ResourceRepository, EveryResourceDeciphersToItsSourceBytes)
	{
		CT::EncipheredRepository test("Test", kestrionResources_Test());
		// The helper passes on an empty list of names, so the count is checked first.
		EXPECT_EQ(test.names().size(), 2u);
		expectEveryResourceDeciphersToItsSource(test, Kestrion::Test::testResourceFolder());
		Repository_KestrionCT shaders;
		EXPECT_EQ(shaders.name(), "KestrionCT");
		expectEveryResourceDeciphersToItsSource(shaders, Kestrion::Test::shaderSourceFolder());
	}

	TEST(ResourceRepository, ResourceInThreePiecesDeciphersFromTheirConcatenation)
	{
		const auto& table = kestrionResources_Test();
		// Selects by piece count, not by name; the assertion below stops the test before the end
		// iterator is dereferenced.
		auto entry = std::find_if(table.entries.begin(), table.entries.end(), [](auto& e) { return e.pieces.size() == 3; });
		ASSERT_NE(entry, table.entries.end());
		CT::EncipheredRepository repository("Test", table);
		auto plain = repository.query(entry->name);
		ASSERT_TRUE(plain);
		EXPECT_EQ(plain->text(), fileText(std::filesystem::path(Kestrion::Test::testResourceFolder()) / entry->name));
	}

	TEST(ResourceRepository, TamperedBlockGivesNothingAndOneError)
	{
		Resource::Table tampered = kestrionResources_Test();
		auto& entry = tampered.entries.front();
		// The bytes are copied out and the entry is pointed at the copy, so the shared table stays
		// intact for the other tests.
		std::vector<std::uint8_t> piece(entry.pieces.back().data(), entry.pieces.back().data() + entry.pieces.back().size());
		// XOR with 1 changes the byte whatever its value was, so the block differs by exactly one
		// bit.
		piece.back() ^= 0x01;
		entry.pieces.back() = ByteBufferView(piece.data(), piece.size());
		CT::EncipheredRepository repository("KestrionCT", tampered);

		// Starts after construction, so that only messages from the query count. One entry in
		// total and one error together mean that nothing else was logged, even at trace level.
		Log::Capture capture(Log::Trace);
		EXPECT_FALSE(repository.query(entry.name));
		auto errors = capture.entries("Core.Resource.Repository", Log::Error);
		ASSERT_EQ(capture.entries().size(), 1u);
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, "Error during decryption of resource " + entry.name + " from repository KestrionCT");
	}

	TEST(ResourceRepository, KnowsOnlyBareNamesAndUnknownNamesAreQuiet)
	{
		// A repository knows its resources without its own name in front; a folder such as Legacy
		// is part of the resource name.
		CT::EncipheredRepository repository("Test", kestrionResources_Test());
		EXPECT_TRUE(repository.contains("Short.frag"));
		EXPECT_TRUE(repository.contains("Legacy/Long.vert"));
		EXPECT_FALSE(repository.contains("Test/Short.frag"));
		Log::Capture capture(Log::Trace);
		EXPECT_FALSE(repository.query("Missing.frag"));
		EXPECT_TRUE(capture.entries().empty());
	}

	TEST(ResourceRepository, HostRoutesRepositoryPathsUntilTheRepositoryIsDeleted)
	{
		auto repository = std::make_unique<CT::EncipheredRepository>("Test", kestrionResources_Test());
		// The host gets a raw pointer and the test keeps ownership. From here the path's first
		// part, Test, selects the repository and the rest is the name looked up in it.
		Resource::addRepository(repository.get());
		auto plain = Resource::query("Test/Legacy/Long.vert");
		ASSERT_TRUE(plain);
		EXPECT_EQ(plain->text(), fileText(std::filesystem::path(Kestrion::Test::testResourceFolder()) / "Legacy/Long.vert"));
		EXPECT_TRUE(Resource::contains("Test/Short.frag"));
		EXPECT_FALSE(Resource::contains("Short.frag"));

		// Deleting the repository is enough to end the routing; no separate call removes it.
		// Unlike a repository asked directly, the host logs a name it can't find.
		repository.reset();
		Log::Capture capture(Log::Trace);
		EXPECT_FALSE(Resource::query("Test/Short.frag"));
		EXPECT_EQ(capture.count("Resource not found: Test/Short.frag"), 1u);
	}

	TEST(ResourceRepository, WrongKeyOrShortBlockIsRefused)
	{
		Cryptography::MonoCypher::Key key{}, other{};
		other[0] = 1;
		const std::string text = "uniform float x;";
		auto block = Cryptography::MonoCypher::encrypt({text.data(), text.size()}, key);
		ASSERT_TRUE(block);
		auto plain = Cryptography::MonoCypher::decrypt(block->view(), key);
		ASSERT_TRUE(plain);
		EXPECT_EQ(plain->text(), text);
		// Another key gives an empty result rather than garbled text. The next check uses the
		// right key, so there only the cut to 10 bytes can cause the refusal.
		EXPECT_FALSE(Cryptography::MonoCypher::decrypt(block->view(), other));
		EXPECT_FALSE(Cryptography::MonoCypher::decrypt({block->data(), 10}, key));
	}
}
