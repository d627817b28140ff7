// The GPU registration panel on a real registration of simulated shots: its DRR views (one, one
// per shot, and back, the dropped views gone from the display), the similarity read-out of the
// focus shot against an independent measurement, and the buttons and the optimiser dialog.
#include "data/ConeBeamParameters.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/Gl2D3DRegistrationController.h"
#include "host/core/LogCapture.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OptimizationDialog.h"
#include "host/lib/DisplayOptions2d.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/registration/RegistrationFixtures.h"

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using CT::Gl2D3DRegistration;
	using CT::Gl2D3DRegistrationController;

	namespace
	{
		class GpuRegistrationPanel : public CT::RegistrationTest::RegistrationFixture
		{
		protected:
			void SetUp() override
			{
				RegistrationFixture::SetUp();
				auto volume = phantom(24, 90.0);
				ASSERT_TRUE(volume);
				auto shots = simulateShots(*volume, 3, 24);
				ASSERT_TRUE(shots);
				m_volume = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(volume)));
				m_shots = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(shots)));
				// Off the truth, so that the shots differ in similarity.
				geometry(*m_shots).reconOffsetX += 4.0;
				registration = std::make_unique<Gl2D3DRegistration>(m_shots, m_volume);
				registration->resetOrigParams();
				window.displayWidget()->view2D(0)->setFlip(true);
				panel = std::make_unique<Gl2D3DRegistrationController>(registration.get());
				panel->setMainWindow(&window);
				panel->init();
			}
			void TearDown() override
			{
				panel.reset();
				registration.reset();
				RegistrationFixture::TearDown();
			}

			QPushButton* button(const QString& text) const
			{
				for (QPushButton* b : panel->findChildren<QPushButton*>())
					if (b->text() == text)
						return b;
				return nullptr;
			}

			/// Shot i's similarity against its own DRR, measured apart from the panel.
			double similarityOf(int i)
			{
				SharedImageSet* drr = registration->computeDrr(i);
				SimilarityMeasureWrapper measure(SimilarityMeasureWrapper::NormalizedCrossCorrelation);
				EXPECT_TRUE(drr && measure.setImage1(drr->get(0)) && measure.setImage2(m_shots->get(i)));
				return measure.compute();
			}

			MainWindowBase window;
			SharedImageSet* m_volume = nullptr;
			SharedImageSet* m_shots = nullptr;
			std::unique_ptr<Gl2D3DRegistration> registration;
			std::unique_ptr<Gl2D3DRegistrationController> panel;
		};
	}

	TEST_F(GpuRegistrationPanel, FactoryBuildsThePanel)
	{
		CT::CTAlgorithmControllerFactory factory;
		std::unique_ptr<AlgorithmController> made(factory.create(registration.get()));
		EXPECT_NE(dynamic_cast<Gl2D3DRegistrationController*>(made.get()), nullptr);
	}

	TEST_F(GpuRegistrationPanel, OneViewOrOnePerShot)
	{
		DisplayWidgetMulti& display = *window.displayWidget();
		ASSERT_EQ(panel->views().size(), 1);
		ImageView2D* first = panel->view();
		ASSERT_NE(first, nullptr);
		EXPECT_NE(first, display.view2D(0));
		EXPECT_TRUE(first->flip());
		EXPECT_TRUE(first->visibleData().data().size() >= 2) << "DRR and shots";
		EXPECT_EQ(first->visibleData().get(0), registration->drr(-1));

		panel->setMultipleDRRs(true);
		const QList<ImageView2D*> three = panel->views();
		ASSERT_EQ(three.size(), 3);
		EXPECT_EQ(registration->drrCount(), 3);
		EXPECT_TRUE(registration->p_multipleDRRs.value());
		std::vector<QPointer<ImageView2D>> dropped;
		for (int i = 0; i < 3; ++i)
		{
			ASSERT_NE(three[i], nullptr);
			EXPECT_TRUE(three[i]->flip()) << i;
			panel->selectionChanged();
			EXPECT_EQ(three[i]->visibleData().get(0), registration->drr(i)) << "each view its own shot's DRR";
			if (i > 0)
				dropped.emplace_back(three[i]);
		}

		panel->setMultipleDRRs(false);
		ASSERT_EQ(panel->views().size(), 1);
		EXPECT_EQ(panel->view(), three[0]);
		EXPECT_FALSE(registration->p_multipleDRRs.value());
		const auto all = display.allViews();
		for (const auto& view : dropped)
		{
			EXPECT_TRUE(view.isNull()) << "a dropped view is deleted";
			EXPECT_EQ(std::count(all.begin(), all.end(), view.data()), 0);
		}
	}

	TEST_F(GpuRegistrationPanel, StatusShowsTheFocusShotsSimilarity)
	{
		const Selection chosen(std::vector<int>{1, 2});
		m_shots->setSelection(chosen);
		panel->selectionChanged();
		EXPECT_EQ(m_shots->selection(), chosen) << "the selection is put back";
		const QString text = window.statusBar()->currentMessage();
		ASSERT_TRUE(text.startsWith("Similarity ")) << text.toStdString();
		const double shown = text.mid(11).section(' ', 0, 0).toDouble();
		EXPECT_TRUE(text.contains("best 2")) << "the scale is said";
		const double focus = similarityOf(1), other = similarityOf(2);
		EXPECT_NEAR(shown, focus, 1e-5 * std::abs(focus));
		EXPECT_GT(std::abs(shown - 0.5 * (focus + other)), 1e-4) << "not the mean over the selection";
	}

	TEST_F(GpuRegistrationPanel, CopyResetWeightsAndDialog)
	{
		// "Copy DRR": a clone of its own, added without a name of its own.
		const int before = window.dataModel()->size();
		QTest::mouseClick(button("Copy DRR"), Qt::LeftButton);
		ASSERT_EQ(window.dataModel()->size(), before + 1);
		auto* copy = dynamic_cast<SharedImageSet*>(window.dataModel()->data().back());
		SharedImageSet* drr = registration->drr(-1);
		ASSERT_TRUE(copy && drr);
		EXPECT_NE(copy, drr);
		EXPECT_EQ(copy->name(), drr->name());
		EXPECT_NE(copy->get(0), drr->get(0));
		EXPECT_EQ(pixels(*copy->get(0)), pixels(*drr->get(0)));

		// "Reset": the geometry saved before the optimisation, announced.
		const double saved = geometry(*m_shots).reconOffsetX;
		geometry(*m_shots).reconOffsetX += 7.0;
		QSignalSpy changed(panel.get(), &Gl2D3DRegistrationController::geometryChanged);
		QTest::mouseClick(button("Reset"), Qt::LeftButton);
		EXPECT_DOUBLE_EQ(geometry(*m_shots).reconOffsetX, saved);
		EXPECT_EQ(changed.count(), 1);

		// "Show weights" without weight images.
		EXPECT_FALSE(panel->showWeightsBox()->isChecked());
		EXPECT_EQ(panel->weightImage(-1), nullptr);
		EXPECT_EQ(panel->weightImage(0), nullptr);
		Log::Capture log(Log::Debug);
		panel->showWeightsBox()->click();
		EXPECT_EQ(log.entries("CT.Gl2D3DRegistration.Controller", Log::Warning).size(), 1u);
		EXPECT_EQ(log.count("Empty weight image."), 1u);

		// The dialog follows the parameter mode: 17 named parameters in Global mode, 6 otherwise.
		OptimizationDialog* dialog = panel->optimizationDialog();
		ASSERT_NE(dialog, nullptr);
		EXPECT_EQ(dialog->parameters().size(), 6u);
		registration->p_parameterMode.setValue(Gl2D3DRegistration::Global);
		ASSERT_EQ(dialog->parameters().size(), 17u);
		for (int i = 0; i < 17; ++i)
		{
			EXPECT_EQ(dialog->parameters()[size_t(i)].name, CT::ConeBeamParameters::parName(i)) << i;
			EXPECT_EQ(dialog->parameters()[size_t(i)].enabled, i == 0) << i;
		}
		EXPECT_NE(dialog->optimizer(), nullptr);
		registration->p_parameterMode.setValue(Gl2D3DRegistration::Iso);
		EXPECT_EQ(dialog->parameters().size(), 6u);
	}

	TEST_F(GpuRegistrationPanel, WeightsFollowTheRegistration)
	{
		std::vector<std::unique_ptr<SharedImage>> images;
		std::vector<SharedImage*> weights;
		for (int i = 0; i < 3; ++i)
		{
			images.push_back(m_shots->get(i)->clone());
			weights.push_back(images.back().get());
		}
		registration->setWeightImages(weights);
		EXPECT_TRUE(panel->showWeightsBox()->isChecked());
		for (int i = 0; i < 3; ++i)
		{
			SharedImageSet* set = panel->weightImage(i);
			ASSERT_NE(set, nullptr) << i;
			EXPECT_EQ(set->get(0), weights[size_t(i)]) << "the registration's image, not a copy";
			EXPECT_EQ(set->name(), "Weight");
			const auto& map = set->components().getOrCreate<DisplayOptions2d>(*set).transferFunction;
			ASSERT_EQ(map.size(), 256u);
			EXPECT_DOUBLE_EQ(map.back()[3], 0.5);
		}
		EXPECT_EQ(panel->weightImage(3), nullptr);
		EXPECT_EQ(panel->view()->visibleData().get(2), panel->weightImage(m_shots->focusIndex())) << "DRR, shots, weight";

		// The weights go: no weight sets, the box unchecked, the views show DRR and shots only.
		registration->setWeightImages({});
		EXPECT_FALSE(panel->showWeightsBox()->isChecked());
		EXPECT_EQ(panel->weightImage(0), nullptr);
		EXPECT_EQ(panel->view()->visibleData().size(), 2);
	}
}
