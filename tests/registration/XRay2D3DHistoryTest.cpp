// The undo history of the X-ray registration: numbering, loading, stored masks, the configuration
// round trip and the reading of per-shot blocks.
#include "host/lib/ExplicitMask.h"
#include "host/lib/Mask.h"
#include "host/seg/MaskEditor.h"
#include "tests/registration/XRay2D3DFixtures.h"

#include <limits>

namespace Kestrion::CT::RegistrationTest
{
	using HistoryTest = XRay2D3DFixture;
	using Entry = XRay2D3DRegistrationHistoryEntry;

	namespace
	{
		/// A configuration whose "History" holds entries of these ids (offset x marks each entry).
		Properties historyOf(const std::vector<int>& ids, int shots)
		{
			Properties p;
			Properties* history = p.addSubProperties("History");
			for (size_t k = 0; k < ids.size(); ++k)
			{
				Properties* e = history->addSubProperties("HistoryEntry");
				e->setParam("id", ids[k]);
				// Counts from 1, so entries that share an id can still be told apart by the offset
				// a load brings in.
				e->subProperties("Geometry", true)->setParam("reconOffsetX", double(k + 1));
				// One empty block per shot, named Shot0, Shot1 and so on. Loading compares the
				// number of blocks with the shots, so callers that load the entries pass the
				// fixture's shot count of 2.
				for (int i = 0; i < shots; ++i)
					e->addSubProperties("Shot" + std::to_string(i));
			}
			return p;
		}
	}

	// A new entry gets the largest id in the history plus one, whatever the order of the ids: 5,
	// 2, 9 gives 10 and a lone -1 gives 0. At the largest int the id stays where it is, since one
	// more would overflow.
	TEST_F(HistoryTest, IdsCountOnFromTheLargest)
	{
		auto reg = make();
		// A new registration already holds one entry, its starting state, which takes id 1.
		ASSERT_EQ(reg->history().size(), 1u);
		EXPECT_EQ(reg->history()[0].id(), 1);
		EXPECT_EQ(reg->history()[0].computationPhase(), Entry::Original);
		// 0 and 5 lie outside the named phases. The trailing blank is part of the expected text.
		EXPECT_EQ(Entry::phaseText(0), "Unknown ");
		EXPECT_EQ(Entry::phaseText(5), "Unknown ");

		const struct
		{
			std::vector<int> ids;
			int next;
		} cases[] = {{{5, 2, 9}, 10}, {{-1}, 0}, {{std::numeric_limits<int>::max()}, std::numeric_limits<int>::max()}};
		for (const auto& c : cases)
		{
			Properties p = historyOf(c.ids, 2);
			reg->configure(&p);
			// Configuring replaces the history: neither the entry made at construction nor those
			// of the previous case are left over.
			ASSERT_EQ(reg->history().size(), c.ids.size());
			EXPECT_EQ(reg->saveCurrentConfigurationToHistory(Entry::Optimized, "knee"), c.next);
			EXPECT_EQ(reg->history().back().comment(), "knee");
		}
	}

	TEST_F(HistoryTest, LoadByIdTakesTheOldestAndRefusesMisfits)
	{
		auto reg = make();
		Properties p = historyOf({3, 3}, 2);
		reg->configure(&p);
		// 50 is stored in neither entry, so the offset shows whether a load wrote the geometry. It
		// is set again before the load that must fail.
		reg->shotsWithGeomGeom().reconOffsetX = 50.0;
		int emitted = 0;
		reg->signalGeometryChanged.connect([&] { ++emitted; });
		EXPECT_TRUE(reg->loadHistory(3));
		// Both entries have id 3. The first one carries 1.0 and the second 2.0, so 1.0 proves that
		// the older entry was taken.
		EXPECT_EQ(reg->shotsWithGeomGeom().reconOffsetX, 1.0);
		EXPECT_EQ(emitted, 1);
		reg->shotsWithGeomGeom().reconOffsetX = 50.0;
		EXPECT_FALSE(reg->loadHistory(7));
		EXPECT_EQ(reg->shotsWithGeomGeom().reconOffsetX, 50.0);

		// A third shot block for two shots makes the entry a misfit. The check has to come before
		// anything is applied, so the 7.0 must not reach the geometry.
		Entry tooMany = reg->currentConfigurationToHistoryEntry(Entry::Unknown, "");
		tooMany.shots().emplace_back("Shot2");
		tooMany.geometry().reconOffsetX = 7.0;
		Log::Capture log;
		EXPECT_FALSE(reg->loadHistory(tooMany, true));
		EXPECT_EQ(log.count("Malformed history entry, not all shots have an entry"), 1u);
		EXPECT_EQ(reg->shotsWithGeomGeom().reconOffsetX, 50.0);
	}

	TEST_F(HistoryTest, StoredBoxesAreCheckedBeforeTheyAreApplied)
	{
		auto reg = make();
		MaskEditor& editor = *reg->maskEditor();
		// Shot 1 gets a box through the editor; the snapshot stores it in image coordinates.
		m_shots->setSelection(Selection(std::vector<int>{1}));
		// The editor's corners are texture coordinates, where 0 to 1 spans the image and 0.5 is
		// its centre.
		editor.p_min.setValue(Eigen::Vector3d(0.25, 0.25, 0.0));
		editor.p_max.setValue(Eigen::Vector3d(0.75, 0.5, 1.0));
		// With -1 the box goes to the selected shot, here shot 1. Shot 0 stays without a mask,
		// which the entry records as useMask = false.
		editor.setMaskType(MaskEditor::Box, -1);
		Entry saved = reg->currentConfigurationToHistoryEntry(Entry::Unknown, "");
		// Starts as true, so that the check passes only if a stored false was really read.
		bool useMask = true;
		EXPECT_TRUE(saved.shots()[0].param("useMask", useMask) && !useMask);
		const Properties* stored = saved.shots()[1].subProperties("Mask");
		ASSERT_TRUE(stored);
		Eigen::Vector3d min, max;
		ASSERT_TRUE(stored->param("min", min) && stored->param("max", max));
		// 32 pixels of 0.5 mm: texture 0.25 is 4 mm left of the centre.
		EXPECT_NEAR(min.x(), -4.0, 1e-12);
		// Texture 0.5 is the centre, hence 0 mm.
		EXPECT_NEAR(max.y(), 0.0, 1e-12);

		// With the flag, a shot whose block has no "Mask" loses its mask; without, it keeps it.
		Entry none = reg->currentConfigurationToHistoryEntry(Entry::Unknown, "");
		none.shots()[1].deleteSubProperty(none.shots()[1].subProperties("Mask"));
		// The load without the flag has to come first: once the other has removed the mask,
		// nothing is left to show that it was kept.
		EXPECT_TRUE(reg->loadHistory(none, false));
		EXPECT_TRUE(m_shots->mask(1));
		EXPECT_TRUE(reg->loadHistory(none, true));
		EXPECT_FALSE(m_shots->mask(1));

		struct BoxCase
		{
			Eigen::Vector3d min, max;
			bool applied;
		};
		// The shots are 16 mm wide, so x runs from -8 to 8 mm. The first box reaches in from the
		// left and is applied. The second ends at x = -9, outside the image, and its y maximum of
		// -30 lies below its minimum of -2, so it is dropped.
		const BoxCase boxes[] = {{{-20.0, -2.0, 0.0}, {2.0, 2.0, 0.0}, true}, {{-20.0, -2.0, 0.0}, {-9.0, -30.0, 0.0}, false}};
		for (const BoxCase& c : boxes)
		{
			Entry e = reg->currentConfigurationToHistoryEntry(Entry::Unknown, "");
			Properties* mask = e.shots()[0].subProperties("Mask", true);
			mask->setParam("min", c.min);
			mask->setParam("max", c.max);
			// Cleared, so that a mask found afterwards can only come from the load.
			m_shots->setMask(0, nullptr);
			const Selection before = m_shots->selection();
			// A box that is dropped does not fail the load: the rest of the entry still applies.
			EXPECT_TRUE(reg->loadHistory(e, false));
			EXPECT_EQ(bool(m_shots->mask(0)), c.applied);
			// Masks are set per shot, yet the user's selection must come out of the load
			// unchanged.
			EXPECT_EQ(m_shots->selection(), before);
			if (c.applied)
			{
				const auto* box = dynamic_cast<const TextureBoxMask*>(m_shots->mask(0).get());
				ASSERT_TRUE(box);
				// 2 mm right of the centre on a 16 mm wide image: 0.5 + 2 / 16 = 0.625.
				EXPECT_NEAR(box->max().x(), 0.625, 1e-12);
			}
		}

		// Unreadable corners are reported and leave the mask as it is.
		Entry broken = reg->currentConfigurationToHistoryEntry(Entry::Unknown, "");
		// Text stands where a vector belongs, so reading the corner fails on its type.
		broken.shots()[0].subProperties("Mask", true)->setParam("min", std::string("left"));
		Log::Capture log;
		m_shots->setMask(0, nullptr);
		EXPECT_TRUE(reg->loadHistory(broken, false));
		EXPECT_EQ(log.count("Wrong type for mask min or mask max"), 1u);
		EXPECT_FALSE(m_shots->mask(0));

		// A mask without corners is reported and left out of the entry.
		m_shots->setMask(0, std::make_shared<ExplicitMask>(Eigen::Vector3i(32, 32, 1), std::uint8_t(1)));
		Entry unstorable = reg->currentConfigurationToHistoryEntry(Entry::Unknown, "");
		EXPECT_EQ(log.count("Unable to store masks in history"), 1u);
		EXPECT_TRUE(unstorable.shots()[0].param("useMask", useMask) && !useMask);
		EXPECT_FALSE(unstorable.shots()[0].subProperties("Mask"));
	}

	TEST_F(HistoryTest, ConfigurationRoundTripRestoresSettingsAndHistory)
	{
		auto reg = make();
		reg->p_anatomyName.setValue(std::string("spine"));
		reg->p_numResolutionLevels.setValue(2);
		reg->nestedRegAlg(0)->p_halfResolution.setValue(true);
		reg->saveCurrentConfigurationToHistory(Entry::Initialization, "spine");
		// Changed between the two saves, so only the last entry holds 3.0. Entries keep their own
		// copy of the geometry.
		reg->shotsWithGeomGeom().reconOffsetZ = 3.0;
		reg->saveCurrentConfigurationToHistory(Entry::Optimized, "spine");
		Properties p;
		reg->configuration(&p);
		EXPECT_EQ(p.paramAttribute("initializationMode", "values"), std::optional<std::string>("NOOP,PointDirection,KeyPoints,Custom"));
		// -1 is no valid result here, so 0 must have come from the stored parameter.
		int mode = -1;
		EXPECT_TRUE(p.param("initializationMode", mode) && mode == 0);
		ASSERT_TRUE(p.subProperties("Shot1"));
		EXPECT_EQ(p.subProperties("Shot1")->attribute("hidden"), std::optional<std::string>("true"));
		// The pose is not written at the top level; it travels in the history entries.
		EXPECT_FALSE(p.subProperties("Geometry"));

		auto other = std::make_unique<SharedImageSet>();
		auto again = make();
		// The second registration starts with an entry of its own. Three entries afterwards, not
		// four, show that the stored history replaced it.
		again->configure(&p);
		EXPECT_EQ(again->p_anatomyName.value(), "spine");
		EXPECT_EQ(again->p_numResolutionLevels.value(), 2);
		EXPECT_EQ(again->numLevels(), 2);
		// The setting belongs to a nested registration, so it has to survive the rebuild to two
		// levels as well.
		EXPECT_TRUE(again->nestedRegAlg(0)->p_halfResolution.value());
		ASSERT_EQ(again->history().size(), 3u);
		EXPECT_EQ(again->history()[2].computationPhase(), Entry::Optimized);
		EXPECT_EQ(again->history()[2].geometry().reconOffsetZ, 3.0);
		EXPECT_EQ(again->history()[1].comment(), "spine");
	}

	TEST_F(HistoryTest, ShotBlockNamesAreReadOrSkipped)
	{
		struct NameCase
		{
			std::string name;
			int blocks;   // shot blocks afterwards
			bool logged;  // "Invalid shot property" + name
		};
		// The number after "Shot" is an index, so Shot3 makes four blocks. Reading stops at the
		// first character that is no digit, which turns Shot2abc into index 2. Names without a
		// number, negative ones and huge ones are logged and make no block: 2000000000 still fits
		// an int but must not create that many blocks, and 99999999999 does not fit a 32-bit int.
		const NameCase cases[] = {{"Shot3", 4, false}, {"Shota", 0, true}, {"Shot2abc", 3, false}, {"Shot-1", 0, true}, {"Shot2000000000", 0, true},
			{"Shot99999999999", 0, true}};
		for (const NameCase& c : cases)
		{
			Entry e;
			Properties p;
			p.addSubProperties(c.name)->setParam("useMask", true);
			Log::Capture log;
			e.configure(&p);
			EXPECT_EQ(int(e.shots().size()), c.blocks) << c.name;
			EXPECT_EQ(log.count("Invalid shot property" + c.name), c.logged ? 1u : 0u) << c.name;
			if (c.blocks > 0)
			{
				// Blocks below the named index are filled in empty; the parameters land in the
				// last one.
				EXPECT_TRUE(e.shots()[0].empty()) << c.name;
				EXPECT_TRUE(e.shots().back().hasParam("useMask")) << c.name;
			}
		}
		// The stored layout of a default entry.
		Entry fresh;
		Properties written;
		fresh.configuration(&written);
		int id = 0;
		// -1 marks an entry that has not been given an id by a history.
		EXPECT_TRUE(written.param("id", id) && id == -1);
		for (const char* block : {"Geometry", "Volume", "Initialization"})
		{
			ASSERT_TRUE(written.subProperties(block)) << block;
			EXPECT_EQ(written.subProperties(block)->attribute("doNotDeleteIfEmpty"), std::optional<std::string>("1")) << block;
		}
		// An entry without shots writes no shot blocks, while the three blocks above are written
		// even for a default entry.
		EXPECT_FALSE(written.subProperties("Shot0"));
	}
}
