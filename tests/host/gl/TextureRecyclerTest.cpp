/*
 * Tests a recycler that keeps the storage of released textures and gives it to later ones. While a
 * recycler exists it is the active one: destroyed textures go to it up to a byte budget, and
 * createOverwritten may take storage of the same layout back out. Recyclers nest, the inner one
 * taking over until it ends. Texture ids show whether storage was reused, and glIsTexture shows
 * whether it was deleted.
 */
#include "host/gl/ImageTexture.h"
#include "host/gl/Texture.h"
#include "host/gl/TextureRecycler.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>

namespace Kestrion::Test
{
	using TextureRecyclerTest = GlTest;

	TEST_F(TextureRecyclerTest, StorageGoesOnlyToOverwrittenTexturesOfItsLayoutWithinTheBudget)
	{
		const ImageDescriptor d(PixelType::Float, 8, 4, 1, 1);
		// 8 * 4 texels of 4 bytes make 128 bytes, so the budget below of 256 holds two such
		// textures.
		const std::int64_t bytes = 8 * 4 * 4;
		std::vector<unsigned int> gone;
		{
			GL::TextureRecycler recycler(2 * bytes);
			EXPECT_EQ(GL::TextureRecycler::active(), &recycler);
			auto texture = GL::Texture::create(d);
			ASSERT_NE(texture, nullptr);
			EXPECT_EQ(texture->storageBytes(), bytes);
			// These settings differ from the ones expected after reuse, so any that survived would
			// show up below.
			texture->setFilter(GL_LINEAR);
			texture->setWrap(GL_REPEAT);
			texture->setBorderColor(1.0f, 2.0f, 3.0f, 4.0f);
			const unsigned int kept = texture->id();
			texture.reset();
			EXPECT_EQ(recycler.keptBytes(), bytes);
			EXPECT_TRUE(glIsTexture(kept));

			// Neither a texture that may be read before it is written nor another layout gets it.
			std::vector<std::unique_ptr<GL::Texture>> others;
			others.push_back(GL::Texture::create(d));
			// 4 x 8 takes the same 128 bytes as 8 x 4, so a match on size alone would wrongly hand
			// over the kept storage.
			others.push_back(GL::Texture::createOverwritten(ImageDescriptor(PixelType::Float, 4, 8, 1, 1)));
			others.push_back(GL::Texture::createOverwritten(ImageDescriptor(PixelType::HFloat, 8, 4, 1, 1)));
			others.push_back(GL::Texture::createOverwritten(ImageDescriptor(PixelType::Float, 8, 4, 1, 2)));
			for (const auto& other : others)
			{
				ASSERT_NE(other, nullptr);
				EXPECT_NE(other->id(), kept);
			}
			EXPECT_EQ(recycler.reuses(), 0);

			auto again = GL::Texture::createOverwritten(d);
			ASSERT_NE(again, nullptr);
			EXPECT_EQ(again->id(), kept);
			EXPECT_EQ(recycler.reuses(), 1);
			EXPECT_EQ(recycler.keptBytes(), 0);
			// The first two fill the budget (same size, either layout); the others are deleted.
			for (const auto& other : others)
				gone.push_back(other->id());
			// Release order decides what is kept. The first two bring the total to 128 and then
			// 256 bytes; after that not even the 64-byte half-float texture fits.
			for (auto& other : others)
				other.reset();
			EXPECT_EQ(recycler.keptBytes(), 2 * bytes);
			EXPECT_TRUE(glIsTexture(gone[0]));
			EXPECT_FALSE(glIsTexture(gone[2]));
			EXPECT_FALSE(glIsTexture(gone[3]));
			// The sampling the former owner chose is gone.
			GLint minFilter = 0, wrap = 0;
			// Starts at -1 so that the zeros expected below must come from GL.
			float border[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
			glGetTextureParameteriv(kept, GL_TEXTURE_MIN_FILTER, &minFilter);
			glGetTextureParameteriv(kept, GL_TEXTURE_WRAP_T, &wrap);
			glGetTextureParameterfv(kept, GL_TEXTURE_BORDER_COLOR, border);
			EXPECT_EQ(minFilter, GL_NEAREST);
			EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
			EXPECT_EQ(border[0], 0.0f);
			EXPECT_EQ(border[3], 0.0f);

			{
				GL::TextureRecycler inner(bytes);
				EXPECT_EQ(GL::TextureRecycler::active(), &inner);
				const unsigned int id = again->id();
				again.reset();
				// The released texture goes to the inner recycler, and the outer total stays at
				// 256 bytes.
				EXPECT_EQ(inner.keptBytes(), bytes);
				EXPECT_EQ(recycler.keptBytes(), 2 * bytes);
				gone.push_back(id);
			}
			// Ending the inner recycler makes the outer one active again and deletes what the
			// inner one held.
			EXPECT_EQ(GL::TextureRecycler::active(), &recycler);
			EXPECT_FALSE(glIsTexture(gone.back()));
		}
		EXPECT_EQ(GL::TextureRecycler::active(), nullptr);
		// What the recycler still held is deleted at its end.
		EXPECT_FALSE(glIsTexture(gone[0]));
		EXPECT_FALSE(glIsTexture(gone[1]));
		// With no recycler active, releasing a texture deletes it at once.
		auto plain = GL::Texture::create(ImageDescriptor(PixelType::Float, 8, 4, 1, 1));
		const unsigned int id = plain->id();
		plain.reset();
		EXPECT_FALSE(glIsTexture(id));
		expectNoGlError();
	}

	TEST_F(TextureRecyclerTest, FramesStreamedThroughOneStorageEachReadTheirOwnValues)
	{
		// Each frame needs 6 * 5 * 4 = 120 bytes, so the budget plays no part here.
		GL::TextureRecycler recycler(1 << 20);
		unsigned int storage = 0;
		for (int k = 0; k < 5; ++k)
		{
			auto mem = std::make_unique<TypedImage<float>>(6, 5, 1, 1);
			// Frame k holds 100 * k to 100 * k + 29. No two frames share a value, so texels left
			// over from an earlier frame would be noticed.
			for (std::int64_t i = 0; i < mem->elementCount(); ++i)
				(*mem)[i] = static_cast<float>(100 * k + i);
			SharedImage frame(std::move(mem));
			GL::Texture* texture = GL::currentTexture(frame);
			ASSERT_NE(texture, nullptr);
			if (k == 0)
				storage = texture->id();
			EXPECT_EQ(texture->id(), storage) << "frame " << k;
			TypedImage<float> read(6, 5, 1, 1);
			ASSERT_TRUE(texture->download(read));
			for (std::int64_t i = 0; i < read.elementCount(); ++i)
				ASSERT_EQ(read[i], static_cast<float>(100 * k + i)) << "frame " << k << " texel " << i;
			// Releases the texture to the recycler before the next frame asks for one.
			frame.setGl(nullptr);
		}
		// Frame 0 creates the storage and the other four reuse it.
		EXPECT_EQ(recycler.reuses(), 4);
		expectNoGlError();
	}
}
