/*
 * Checks the display options of a cone-beam set, the handler that shows such sets in views, and
 * the options panel the handler makes. The options are a component kept in the image set: panel
 * edits are written to it and then ask the display for a refresh. In volume views the handler
 * shows one visualisation object shared by all views of a set, while a slice view gets the set
 * itself with its 2D options. A set has to be shown before a volume view's panel can be made for
 * it. Sets may be deleted while the handler, views and panel live on, and the tests rely on that.
 */
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "gui/ConeBeamDataDisplayHandler.h"
#include "gui/ConeBeamDisplayOptions.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/GlViews.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/OffscreenRenderer.h"
#include "host/lib/DisplayOptions2d.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/GlContext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

namespace Kestrion::Test
{
	using CT::ConeBeamDisplayOptions;

	namespace
	{
		/// Counts the change signals of the three parameters.
		struct SignalCounts : SignalReceiver
		{
			// The lambdas capture this, so a copied or moved counter would leave the counts going
			// to the first object. Create it in place, after the options it watches, so that it is
			// destroyed before them.
			explicit SignalCounts(ConeBeamDisplayOptions& o)
			{
				o.p_renderMode3d.signalValueChanged.connect(this, [this] { ++mode; });
				o.p_renderSource.signalValueChanged.connect(this, [this] { ++source; });
				o.p_sliceOpacity.signalValueChanged.connect(this, [this] { ++opacity; });
			}
			int mode = 0, source = 0, opacity = 0;
		};

		// Returns the same id as the real options but is an unrelated type, so a check by id alone
		// would let it through to a wrong cast.
		class OtherComponent : public DataComponent<OtherComponent>
		{
		public:
			std::string id() const override { return "ConeBeamDisplayOptions"; }
		};

		class DisplayHandler : public GlTest
		{
		protected:
			/// A display stand-in that counts refreshes.
			struct Display : GUI::DisplayBase
			{
				void refresh() override { ++refreshes; }
				int refreshes = 0;
			};

			// Two volume views are needed to see that they share one object; the slice view takes
			// the handler's other path.
			InteractiveView volume1{std::make_unique<GlVolumeView>()};
			InteractiveView volume2{std::make_unique<GlVolumeView>()};
			InteractiveView slice{std::make_unique<GlSliceView>()};
			Display display;
			// Declared last: it goes first, while the views it shows in still exist.
			CT::ConeBeamDataDisplayHandler handler;
		};
	}

	TEST(ConeBeamDisplayOptions, DefaultsSignalsAndStoredValues)
	{
		ConeBeamDisplayOptions options;
		EXPECT_EQ(options.p_renderMode3d.value(), ConeBeamDisplayOptions::Image);
		EXPECT_TRUE(options.p_renderSource.value());
		EXPECT_EQ(options.p_sliceOpacity.value(), 1.0);
		Properties written;
		options.configuration(&written);
		// Both start at -1, so a value that was never written can't pass for the expected 3.
		int value = -1, defaultValue = -1;
		EXPECT_TRUE(written.param("renderMode3d", value));
		EXPECT_TRUE(written.paramDefault("renderMode3d", defaultValue));
		// The mode is stored as its number, and the default, Image, is 3. Renumbering the
		// enumerators would change the meaning of settings already stored.
		EXPECT_EQ(value, 3);
		EXPECT_EQ(defaultValue, 3);
		EXPECT_EQ(written.paramText("renderSource"), "1");

		SignalCounts counts(options);
		// Assignment signals per parameter and only on a difference: defaults over defaults give
		// no signal, while the dimmer options below change opacity from 1.0 to 0.5 and signal that
		// one alone. The connections stay with the assigned object.
		options = ConeBeamDisplayOptions();
		EXPECT_EQ(counts.mode + counts.source + counts.opacity, 0);
		ConeBeamDisplayOptions dimmer;
		dimmer.p_sliceOpacity.setValue(0.5);
		options = dimmer;
		EXPECT_EQ(counts.mode, 0);
		EXPECT_EQ(counts.source, 0);
		EXPECT_EQ(counts.opacity, 1);

		// NaN compares unequal to itself, so two options that both hold NaN are not equal, and
		// assigning one to the other counts as a change and signals once.
		ConeBeamDisplayOptions nan1, nan2;
		nan1.p_sliceOpacity.setValue(std::nan(""));
		nan2.p_sliceOpacity.setValue(std::nan(""));
		EXPECT_FALSE(nan1 == nan2);
		EXPECT_FALSE(nan1.equals(nan2));
		SignalCounts nanCounts(nan1);
		nan1 = nan2;
		EXPECT_EQ(nanCounts.opacity, 1);

		Properties stored;
		// A stored number is taken over as it is, without clamping. The empty properties that
		// follow lack the key and leave the 9 in place instead of returning to the default of 3.
		stored.setParam("renderMode3d", 9);
		options.configure(&stored);
		EXPECT_EQ(int(options.p_renderMode3d.value()), 9);
		const Properties empty;
		options.configure(&empty);
		EXPECT_EQ(int(options.p_renderMode3d.value()), 9);

		// Another component type under the same id is refused, not reinterpreted.
		OtherComponent other;
		EXPECT_FALSE(options.assign(other));
		EXPECT_FALSE(options.equals(other));
		// By now the options hold mode 9 and opacity 0.5, so a clone that fell back to the
		// defaults would fail here.
		EXPECT_TRUE(options.equals(*options.clone()));
	}

	TEST(ConeBeamDisplayOptions, OneComponentPerSetAndASecondOneGivesItsValues)
	{
		auto set = circularSet(2, 4, 4);
		ConeBeamDisplayOptions& first = ConeBeamDisplayOptions::get(set->components(), *set);
		EXPECT_EQ(&ConeBeamDisplayOptions::get(set->components()), &first);
		const size_t count = set->components().size();
		auto second = std::make_unique<ConeBeamDisplayOptions>();
		second->p_renderMode3d.setValue(ConeBeamDisplayOptions::Everything);
		// Adding a second component of the type keeps the first object and copies the new values
		// into it. References such as first therefore stay valid, and the component count doesn't
		// grow.
		EXPECT_EQ(set->components().add(std::move(second)), &first);
		EXPECT_EQ(set->components().size(), count);
		EXPECT_EQ(first.p_renderMode3d.value(), ConeBeamDisplayOptions::Everything);
	}

	TEST_F(DisplayHandler, ShowsProjectionSetsOnlyAndSharesOneVisualisation)
	{
		// A set without cone-beam metadata, like a null pointer, is not handled, and showing it
		// does nothing rather than failing.
		auto plain = std::make_unique<SharedImageSet>();
		EXPECT_FALSE(handler.handlesType(plain.get()));
		EXPECT_FALSE(handler.handlesType(nullptr));
		handler.show(plain.get(), volume1);
		EXPECT_TRUE(volume1.glView()->objects().empty());

		auto set = circularSet(4, 8, 8);
		EXPECT_TRUE(handler.handlesType(set.get()));
		EXPECT_TRUE(handler.canBeShownInView(set.get(), volume1));
		// The set hasn't been shown in this view yet, so there is no panel to make.
		EXPECT_EQ(handler.createDisplayOptionsWidget(set.get(), display, volume1), nullptr);
		handler.show(set.get(), volume1);
		// Showing a set again in the same view adds nothing: three calls on two views leave one
		// object in each, and the handler lists 2 views, not 3.
		handler.show(set.get(), volume1);
		handler.show(set.get(), volume2);
		ASSERT_EQ(volume1.glView()->objects().size(), 1u);
		ASSERT_EQ(volume2.glView()->objects().size(), 1u);
		EXPECT_EQ(volume1.glView()->objects()[0], volume2.glView()->objects()[0]);
		EXPECT_EQ(handler.displayInfo(set.get())->views.size(), 2u);

		handler.show(set.get(), slice);
		auto& sliceView = static_cast<GlSliceView&>(*slice.glView());
		ASSERT_EQ(sliceView.slice().data().size(), 1u);
		EXPECT_EQ(sliceView.slice().data()[0].second, set->components().get<DisplayOptions2d>());
		auto sliceOptions = handler.createDisplayOptionsWidget(set.get(), display, slice);
		EXPECT_NE(dynamic_cast<DisplayOptions2dWidget*>(sliceOptions.get()), nullptr);

		// Hiding keeps the visualisation for the next show.
		GlObject* shown = volume1.glView()->objects()[0];
		handler.hide(set.get(), volume1);
		EXPECT_TRUE(volume1.glView()->objects().empty());
		handler.show(set.get(), volume1);
		EXPECT_EQ(volume1.glView()->objects()[0], shown);
		handler.hide(set.get(), slice);
		EXPECT_TRUE(sliceView.slice().data().empty());
	}

	TEST_F(DisplayHandler, DeletedSetLeavesEveryViewAndDisablesItsOptionsPanel)
	{
		auto set = circularSet(4, 8, 8);
		handler.show(set.get(), volume1);
		handler.show(set.get(), volume2);
		auto panel = handler.createDisplayOptionsWidget(set.get(), display, volume1);
		ASSERT_NE(panel, nullptr);
		auto* modes = panel->findChild<QComboBox*>();
		auto* opacity = panel->findChild<QDoubleSpinBox*>();
		ASSERT_TRUE(modes && opacity);
		ASSERT_NE(panel->findChild<QCheckBox*>(), nullptr);
		EXPECT_EQ(modes->count(), 7);
		// The mode the volume views draw from their first repaint on: the whole trajectory.
		EXPECT_EQ(modes->currentIndex(), 2);
		EXPECT_EQ(opacity->minimum(), 0.0);
		EXPECT_EQ(opacity->maximum(), 1.0);
		EXPECT_EQ(opacity->singleStep(), 0.1);

		// Every edit writes the component and refreshes the display, changed or not.
		auto& options = *set->components().get<ConeBeamDisplayOptions>();
		modes->setCurrentIndex(5);
		EXPECT_EQ(options.p_renderMode3d.value(), ConeBeamDisplayOptions::Everything);
		QTest::mouseClick(panel->findChild<QCheckBox*>(), Qt::LeftButton);
		EXPECT_FALSE(options.p_renderSource.value());
		opacity->setValue(0.3);
		EXPECT_DOUBLE_EQ(options.p_sliceOpacity.value(), 0.3);
		// The spin box cuts 7.0 down to its maximum of 1.0 before the value reaches the options.
		// As the field held 0.3, this is still an edit and refreshes the display.
		opacity->setValue(7.0);
		EXPECT_DOUBLE_EQ(options.p_sliceOpacity.value(), 1.0);
		// One refresh each for the mode, the check box, the opacity of 0.3 and the opacity cut to
		// 1.0.
		EXPECT_EQ(display.refreshes, 4);

		// The component belonged to the set, so the options reference is dangling from here on and
		// must not be used.
		set.reset();
		EXPECT_TRUE(volume1.glView()->objects().empty());
		EXPECT_TRUE(volume2.glView()->objects().empty());
		EXPECT_FALSE(panel->isEnabled());
		// Code can still change the index of a disabled combo box, so this shows that the panel
		// has let go of the set: the count stays at 4.
		modes->setCurrentIndex(1);
		EXPECT_EQ(display.refreshes, 4);
		// Drawing the views after the set is gone touches nothing of it.
		OffscreenRenderer renderer;
		EXPECT_FALSE(renderer.render(*volume1.glView(), 32, 32).isNull());
	}

	TEST_F(DisplayHandler, FanBeamPanelsHaveNoSourceCheckBox)
	{
		// Fan beam can be stated in two ways: by the flag of the legacy geometry, or by a fan-type
		// detector on a set brought to the per-frame geometry. The panel has to recognise both.
		auto legacyFan = circularSet(2, 8, 8);
		CT::Utils::getConeBeamMetadata(*legacyFan)->geometry().useFanBeam = true;
		auto perFrameFan = circularSet(2, 8, 8);
		CT::Utils::getConeBeamMetadata(*perFrameFan)->syncToModernGeometry();
		CT::Utils::createCurvedDetectorDataComponent(*perFrameFan).p_curvature.setValue(CT::DetectorPropertiesDataComponent::FANFLAT);
		for (SharedImageSet* set : {legacyFan.get(), perFrameFan.get()})
		{
			// Shown first, since no panel is made for a set that isn't in the view. The sets are
			// local and die before the fixture's handler, which has to drop them by itself.
			handler.show(set, volume1);
			auto panel = handler.createDisplayOptionsWidget(set, display, volume1);
			ASSERT_NE(panel, nullptr);
			EXPECT_EQ(panel->findChild<QCheckBox*>(), nullptr);
		}
	}
}
