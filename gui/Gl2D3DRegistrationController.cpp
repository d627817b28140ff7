#include "gui/Gl2D3DRegistrationController.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "gui/ConeBeamGeometryController.h"
#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/OptimizationDialog.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/HistogramDataComponent.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "optimisation/GeometryAlgorithm.h"
#include "registration/Gl2D3DRegistration.h"

#include <QCheckBox>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.Gl2D3DRegistration.Controller";

		DisplayOptions2d& optionsOf(SharedImageSet& set) { return set.components().getOrCreate<DisplayOptions2d>(set); }

		/// Windows the set's focus frame from its `low` to its 1 - `high` quantile (a histogram
		/// component marks the set as measured).
		void autoWindow(SharedImageSet& set, double low, double high)
		{
			set.components().getOrCreate<HistogramDataComponent>(set);
			const MemImage* mem = set.mem(-1);
			if (!mem || mem->descriptor().size() <= 0)
				return;
			const int channels = mem->descriptor().channels;
			std::vector<double> values;
			values.reserve(size_t(mem->descriptor().size()));
			for (std::int64_t i = 0; i < mem->descriptor().size(); ++i)
			{
				const double v = mem->valueAt(i * channels);
				if (std::isfinite(v))
					values.push_back(v);
			}
			if (values.empty())
				return;
			std::sort(values.begin(), values.end());
			const auto at = [&](double q) { return values[size_t(std::clamp(q, 0.0, 1.0) * double(values.size() - 1) + 0.5)]; };
			const double a = at(low), b = at(1.0 - high);
			// A flat image gets a window of one unit about its value, so that it still counts as set.
			optionsOf(set).setWindowing(0.5 * (a + b), b > a ? b - a : 1.0);
		}

		/// A red-to-yellow colour map of `entries` colours, each at half opacity.
		std::vector<Eigen::Vector4d> halfOpaqueHeatMap(int entries)
		{
			std::vector<Eigen::Vector4d> map;
			for (int i = 0; i < entries; ++i)
			{
				const double t = entries > 1 ? double(i) / (entries - 1) : 0.0;
				const Eigen::Vector4d key(std::min(1.0, 3.0 * t), std::clamp(3.0 * t - 1.0, 0.0, 1.0), std::clamp(3.0 * t - 2.0, 0.0, 1.0), 1.0);
				map.push_back(key);
			}
			for (Eigen::Vector4d& key : map)
				key[3] *= 0.5;
			return map;
		}

		bool legacyShots(const SharedImageSet& shots)
		{
			const ConeBeamMetadata* metadata = ConeBeamMetadata::get(shots);
			return metadata && metadata->usingLegacyGeometry();
		}

		/// Connects a geometry editor's geometryChanged() and updateGUI() both ways, where it has them.
		void linkEditor(QObject* editor, QObject* panel)
		{
			if (!editor)
				return;
			const QMetaObject* meta = editor->metaObject();
			if (meta->indexOfSignal("geometryChanged()") >= 0)
				QObject::connect(editor, SIGNAL(geometryChanged()), panel, SLOT(onGeometryChanged()));
			if (meta->indexOfSlot("updateGUI()") >= 0)
				QObject::connect(panel, SIGNAL(geometryChanged()), editor, SLOT(updateGUI()));
		}
	}

	Gl2D3DRegistrationController::Gl2D3DRegistrationController(Gl2D3DRegistration* registration)
		: DefaultAlgorithmController(registration, QString(), true, false)
		, m_registration(registration)
		, m_regDRR(registration)
		, m_regOptimize(registration)
		, m_drrViews(1, nullptr)
	{
		if (m_registration)
			for (int i = 0; i < m_registration->shots().size(); ++i)
				m_shotSets.push_back(std::make_unique<SharedImageSet>());
	}

	Gl2D3DRegistrationController::~Gl2D3DRegistrationController()
	{
		disconnectAllSignals();
		DisplayWidgetMulti* d = display();
		if (d)
		{
			for (auto& set : m_shotSets)
				d->hideData(set.get());
			for (ImageView2D* view : m_drrViews)
				if (view)
				{
					d->setVisibleData(*view, {});
					dropView(view);
				}
			for (auto& set : m_weightSets)
				if (set)
					d->hideData(set.get());
		}
		if (MainWindowBase* window = mainWindow())
			window->removeController(m_geometryController.get());
		m_geometryController.reset();
		m_drrViews.clear();
		m_weightSets.clear();
		m_shotSets.clear();
	}

	void Gl2D3DRegistrationController::init()
	{
		DefaultAlgorithmController::init();
		if (!m_registration)
			return;
		SharedImageSet& shots = m_registration->shots();

		shots.signalSelectionChanged.connect(this, [this] { selectionChanged(); });
		if (SharedImageSet* volume = m_registration->volume(); volume && volume->get(0))
			volume->get(0)->signalGeometryChanged.connect(this, [this, volume](const SharedImage*) { transformationChanged(volume); });

		if (!optimizationDialog())
		{
			m_ownDialog = std::make_unique<OptimizationDialog>(this);
			setOptimizationDialog(m_ownDialog.get());
		}
		optimizationDialog()->setAlwaysUpdateGUI(false);
		optimizationDialog()->hide();

		if (legacyShots(shots))
			m_registration->p_parameterMode.signalValueChanged.connect(this, [this] { onParameterModeChanged(); });
		else
		{
			m_registration->p_generatorId.signalValueChanged.connect(this, [this] { renewOptimizer(); });
			m_registration->p_sequentialMode.signalValueChanged.connect(this, [this] { renewOptimizer(); });
		}
		m_registration->p_parameterMode.signalValueChanged.emitSignal();
		if (m_registration->optimizer())
			optimizationDialog()->setOptimizer(m_registration->optimizer());

		m_showWeightsBox = new QCheckBox(tr("Show weights"), this);
		m_showWeightsBox->setChecked(!m_registration->weightImages.empty());
		m_showSimilarityBox = new QCheckBox(tr("Show similarity"), this);
		auto* copyDrr = new QPushButton(tr("Copy DRR"), this);
		auto* reset = new QPushButton(tr("Reset"), this);
		for (QWidget* w : std::initializer_list<QWidget*>{m_showWeightsBox, m_showSimilarityBox, copyDrr, reset})
			layout()->addWidget(w);
		connect(m_showWeightsBox, &QCheckBox::clicked, this, &Gl2D3DRegistrationController::onShowWeights);
		connect(m_showSimilarityBox, &QCheckBox::clicked, this, &Gl2D3DRegistrationController::onShowSimilarity);
		connect(copyDrr, &QPushButton::clicked, this, &Gl2D3DRegistrationController::onCopyDrr);
		connect(reset, &QPushButton::clicked, this, &Gl2D3DRegistrationController::onReset);

		MainWindowBase* window = mainWindow();
		std::vector<std::unique_ptr<Data>> output = m_registration->takeOutput().release();
		if (!output.empty() && window)
		{
			for (auto& data : output)
				window->dataModel()->add(std::move(data));
			m_geometryController = std::make_unique<ConeBeamGeometryController>(nullptr);
			m_geometryController->setMainWindow(window);
			if (DefaultControllerDecorator* frame = window->addController(m_geometryController.get(), tr("Cone-beam Geometry")))
				frame->setExpanded(false);
			m_geometryController->init();
			m_geometryController->setData(&shots);
			linkEditor(m_geometryController.get(), this);
		}
		else if (window)
		{
			if (legacyShots(shots))
			{
				if (AlgorithmController* editor = window->openAlgorithm("Cone-beam Geometry", DataList{&shots}))
					linkEditor(editor->widget(), this);
			}
			else if (AlgorithmController* editor = window->openAlgorithm("Geometry", DataList{&shots}))
			{
				if (dynamic_cast<GeometryAlgorithm*>(editor->algorithm()))
					m_geometryAlgorithmController = editor;
			}
		}

		connect(this, &Gl2D3DRegistrationController::geometryChanged, this, [this] { updateDisplay(); });

		m_ready = true;
		setRegDRR(*m_registration);
		if (window && window->dataModel()->contains(&shots))
		{
			window->dataModel()->selectData(DataList{&shots});
			selectionChanged();
			connect(window->dataModel(), &DataModel::selectionChanged, this, &Gl2D3DRegistrationController::onGeometryChanged);
		}
		else
			selectionChanged();

		m_registration->signalDrrRemoved.connect(this, [this](const SharedImageSet* drr) {
			SignalBlocker block(m_registration->shots().signalSelectionChanged, *this);
			if (DisplayWidgetMulti* d = display())
				d->hideData(const_cast<SharedImageSet*>(drr));
		});
		optionsOf(shots).signalParametersChanged.connect(this, [this] { onDisplayOptionsChanged(); });
		m_registration->signalWeightsChanged.connect(this, [this] { onWeightsChanged(); });
		onWeightsChanged();
	}

	void Gl2D3DRegistrationController::renewOptimizer()
	{
		if (OptimizationDialog* dialog = optimizationDialog(); dialog && m_registration)
			dialog->setOptimizer(m_registration->createDefaultOptimizer());
	}

	void Gl2D3DRegistrationController::onParameterModeChanged()
	{
		OptimizationDialog* dialog = optimizationDialog();
		if (!dialog || !m_registration)
			return;
		// The dialog lists the parameters of the current mode only.
		dialog->clearParameters();
		if (m_registration->p_parameterMode.value() > Gl2D3DRegistration::Iso)
			for (int i = 0; i < ConeBeamGeometry::numPars(); ++i)
			{
				const char* name = ConeBeamGeometry::parName(i);
				dialog->addParameter(name ? name : "", i == 0, true);
			}
		else
			dialog->addRigidParameters(true);
		renewOptimizer();
	}

	void Gl2D3DRegistrationController::onGeometryChanged() { selectionChanged(); }

	void Gl2D3DRegistrationController::transformationChanged(const Data*)
	{
		if (m_registration && m_registration->p_useVolumeMatrix.value())
			selectionChanged();
	}

	void Gl2D3DRegistrationController::onAlgorithmParametersChanged()
	{
		DefaultAlgorithmController::onAlgorithmParametersChanged();
		selectionChanged();
	}

	void Gl2D3DRegistrationController::updatePropertiesWidget()
	{
		DefaultAlgorithmController::updatePropertiesWidget();
		selectionChanged();
	}

	void Gl2D3DRegistrationController::onParameterChanged(const std::string& key) { DefaultAlgorithmController::onParameterChanged(key); }

	void Gl2D3DRegistrationController::setRegOptimize(Gl2D3DRegistration& registration)
	{
		m_regOptimize = &registration;
		if (registration.optimizer())
			if (OptimizationDialog* dialog = optimizationDialog())
				dialog->setOptimizer(registration.optimizer());
	}

	void Gl2D3DRegistrationController::computeSilent()
	{
		if (m_regOptimize)
			m_regOptimize->compute();
	}

	void Gl2D3DRegistrationController::onCompute()
	{
		if (m_geometryAlgorithmController)
		{
			Algorithm* geometryAlgorithm = m_geometryAlgorithmController->algorithm();
			if (geometryAlgorithm)
			{
				{
					SignalBlocker block(geometryAlgorithm->signalParametersChanged);
					DefaultAlgorithmController::onCompute();
				}
				geometryAlgorithm->signalParametersChanged.emitSignal();
				return;
			}
		}
		if (OptimizationDialog* dialog = optimizationDialog(); dialog && m_regOptimize)
		{
			dialog->createOptimizer(!dialog->optimizer());
			if (dialog->optimizer())
				m_regOptimize->setOptimizer(dialog->optimizer());
		}
		computeSilent();
		emit geometryChanged();
	}

	void Gl2D3DRegistrationController::setRegDRR(Gl2D3DRegistration& registration)
	{
		if (!m_registration)
			return;
		SignalBlocker block(m_registration->shots().signalSelectionChanged, *this);
		m_regDRR = &registration;
		setMultipleDRRs(m_multipleDRRs);
		const DisplayOptions2d& shotOptions = optionsOf(m_registration->shots());
		for (int i = 0; i < registration.shots().size() && size_t(i) < m_shotSets.size(); ++i)
		{
			SharedImageSet& set = *m_shotSets[size_t(i)];
			set.clear();
			set.add(registration.shots().getShared(i));
			optionsOf(set) = shotOptions;
		}
	}

	ImageView2D* Gl2D3DRegistrationController::newDrrView()
	{
		DisplayWidgetMulti* d = display();
		if (!d)
			return nullptr;
		ImageView2D* view = d->addView2D();
		if (ImageView2D* first = d->view2D(0))
			view->setFlip(first->flip());
		view->setVisible(true);
		return view;
	}

	void Gl2D3DRegistrationController::dropView(ImageView2D* view)
	{
		if (!view)
			return;
		DisplayWidgetMulti* d = display();
		const auto all = d ? d->allViews() : std::vector<InteractiveView*>{};
		if (std::find(all.begin(), all.end(), view) != all.end())
			d->removeView(view);
		else
			delete view;
	}

	void Gl2D3DRegistrationController::setMultipleDRRs(bool on)
	{
		m_multipleDRRs = on;
		if (!m_regDRR || !m_registration)
			return;
		const bool regMultiple = m_registration->p_multipleDRRs.value(), drrMultiple = m_regDRR->p_multipleDRRs.value();
		const auto made = std::count_if(m_drrViews.begin(), m_drrViews.end(), [](ImageView2D* v) { return v != nullptr; });
		if (on)
		{
			const size_t wanted = size_t(std::max(1, m_regDRR->shots().size()));
			if (regMultiple && drrMultiple && m_drrViews.size() > 1 && m_drrViews.size() == wanted && size_t(made) == wanted)
				return;
			// Views beyond the shot count leave the display with their entries.
			for (size_t i = wanted; i < m_drrViews.size(); ++i)
				dropView(m_drrViews[i]);
			m_drrViews.resize(wanted, nullptr);
			for (ImageView2D*& view : m_drrViews)
				if (!view)
					view = newDrrView();
			m_regDRR->p_multipleDRRs.setValue(true);
		}
		else
		{
			if (regMultiple == drrMultiple && m_drrViews.size() == 1 && m_drrViews.front())
				return;
			for (size_t i = 1; i < m_drrViews.size(); ++i)
				dropView(m_drrViews[i]);
			m_drrViews.resize(1);
			if (!m_drrViews.front())
				m_drrViews.front() = newDrrView();
			m_regDRR->p_multipleDRRs.setValue(false);
		}
	}

	int Gl2D3DRegistrationController::focusFrame(const Gl2D3DRegistration& registration) { return std::max(0, registration.shots().focusIndex()); }

	void Gl2D3DRegistrationController::prepareWindowing(SharedImageSet& drr, int index)
	{
		if (!drr.components().get<HistogramDataComponent>())
		{
			SharedImageSet* own = m_registration->drr(index);
			if (own && own != &drr)
				optionsOf(drr) = optionsOf(*own);
			else
				autoWindow(drr, 0.01, 0.0);
		}
		else if (optionsOf(drr).windowWidth() == 0.0)
			autoWindow(drr, 0.01, 0.0);
	}

	void Gl2D3DRegistrationController::selectionChanged()
	{
		// The host base refreshes during its own init, before the views exist.
		if (!m_registration || !m_regDRR || !m_ready)
			return;
		SharedImageSet& shots = m_registration->shots();
		SignalBlocker block(shots.signalSelectionChanged, *this);
		setMultipleDRRs(m_multipleDRRs);

		double similarity = 0.0;
		if (m_regDRR->p_multipleDRRs.value())
			similarity = m_regDRR->evaluate();
		else
		{
			const Selection before = shots.selection();
			Selection focusOnly;
			focusOnly.setSingle(std::max(0, shots.focusIndex()));
			shots.setSelection(focusOnly);
			similarity = m_regDRR->evaluate(0, nullptr, nullptr);
			shots.setSelection(before);
		}

		DisplayWidgetMulti* d = display();
		const bool perShot = m_multipleDRRs && m_regDRR->p_multipleDRRs.value();
		for (size_t i = 0; i < m_drrViews.size(); ++i)
		{
			ImageView2D* view = m_drrViews[i];
			if (!view || !d)
				continue;
			const int k = perShot ? int(i) : focusFrame(*m_regDRR);
			SharedImageSet* similarityImage = m_regDRR->similarityImage();
			if (m_showSimilarityBox && m_showSimilarityBox->isChecked() && similarityImage && similarityImage->size() > 0)
			{
				if (m_regDRR->p_multipleDRRs.value())
					Log::log(Log::Warning, logCategory, "Similarity images per view not yet supported");
				d->setVisibleData(*view, DataList{similarityImage});
			}
			else
			{
				SharedImageSet* drr = m_regDRR->drr(k);
				if (!drr)
					continue;
				drr->setName("DRR");
				if (m_regDRR->shots().name().empty())
					m_regDRR->shots().setName("Projections");
				prepareWindowing(*drr, k);
				SharedImageSet* weights = m_weightSets.empty() ? nullptr : m_weightSets[std::min(size_t(std::max(k, 0)), m_weightSets.size() - 1)].get();
				if (m_regDRR->p_multipleDRRs.value() || m_multipleDRRs)
				{
					SharedImageSet* shot = size_t(k) < m_shotSets.size() ? m_shotSets[size_t(k)].get() : nullptr;
					if (shot && shot->name().empty())
						shot->setName("Projection");
					d->setVisibleData(*view, DataList{drr, shot, weights});
				}
				else
					d->setVisibleData(*view, DataList{drr, &m_regDRR->shots(), weights});
			}
			if (MainWindowBase* window = mainWindow())
				// The measure is 1 + the correlation of DRR and shot: a bare number says nothing.
				window->statusBar()->showMessage(tr("Similarity %1 (best 2: 1 + the correlation of DRR and shot, 1 for none)").arg(similarity));
			updateDisplay();
		}
	}

	void Gl2D3DRegistrationController::onWeightsChanged()
	{
		if (!m_registration || !m_regDRR || !m_ready)
			return;
		SignalBlocker block(m_registration->shots().signalSelectionChanged, *this);
		DisplayWidgetMulti* d = display();
		const size_t n = m_regDRR->weightImages.size();
		for (size_t i = n; i < m_weightSets.size(); ++i)
			if (m_weightSets[i] && d)
				d->hideData(m_weightSets[i].get());
		m_weightSets.resize(n);
		for (size_t i = 0; i < n; ++i)
		{
			SharedImage* image = m_regDRR->weightImages[i];
			// The registration owns the weight images: the sets only point at them.
			const std::shared_ptr<SharedImage> borrowed(image, [](SharedImage*) {});
			auto& set = m_weightSets[i];
			if (!set)
			{
				set = std::make_unique<SharedImageSet>();
				set->add(borrowed);
			}
			else if (set->get(0) != image)
			{
				if (d)
					d->hideData(set.get());
				set->clear();
				set->add(borrowed);
			}
			set->setName("Weight");
			optionsOf(*set).transferFunction = halfOpaqueHeatMap(256);
		}
		if (m_showWeightsBox)
			m_showWeightsBox->setChecked(!m_weightSets.empty());
		selectionChanged();
	}

	ImageView2D* Gl2D3DRegistrationController::view() const { return m_drrViews.empty() ? nullptr : m_drrViews.front(); }

	QList<ImageView2D*> Gl2D3DRegistrationController::views() const
	{
		QList<ImageView2D*> list;
		for (ImageView2D* v : m_drrViews)
			list.append(v);
		return list;
	}

	SharedImageSet* Gl2D3DRegistrationController::weightImage(int which) const
	{
		return which >= 0 && size_t(which) < m_weightSets.size() ? m_weightSets[size_t(which)].get() : nullptr;
	}

	void Gl2D3DRegistrationController::onShowWeights(bool show)
	{
		if (!m_registration || !m_regDRR)
			return;
		DisplayWidgetMulti* d = display();
		for (size_t b = 0; b < m_drrViews.size(); ++b)
		{
			ImageView2D* view = m_drrViews[b];
			if (!view)
				continue;
			const int which = m_registration->p_multipleDRRs.value() ? int(b) : focusFrame(*m_registration);
			SharedImageSet* weights = weightImage(which);
			if (!weights)
			{
				Log::log(Log::Warning, logCategory, "Empty weight image.");
				continue;
			}
			if (!d)
				continue;
			if (show)
			{
				d->showData(weights, *view);
				if (SharedImageSet* drr = m_regDRR->drr(which))
					optionsOf(*weights).p_maskingMode.setValue(optionsOf(*drr).p_maskingMode.value());
			}
			else
				d->hideData(weights, *view);
		}
		updateDisplay();
	}

	void Gl2D3DRegistrationController::onShowSimilarity(bool show)
	{
		if (!m_registration || !m_regDRR)
			return;
		{
			SignalBlocker block(m_registration->shots().signalSelectionChanged, *this);
			if (DisplayWidgetMulti* d = display())
				for (ImageView2D* view : m_drrViews)
					if (view)
						d->setVisibleData(*view, {});
			m_regDRR->setLocalSimilarityImage(show);
		}
		selectionChanged();
	}

	void Gl2D3DRegistrationController::onCopyDrr()
	{
		MainWindowBase* window = mainWindow();
		SharedImageSet* drr = m_regDRR ? m_regDRR->drr(-1) : nullptr;
		if (drr && window)
			window->dataModel()->add(drr->clone(), std::string());
	}

	void Gl2D3DRegistrationController::onReset()
	{
		if (!m_registration)
			return;
		m_registration->reset();
		selectionChanged();
		emit geometryChanged();
	}

	void Gl2D3DRegistrationController::onDisplayOptionsChanged()
	{
		if (!m_registration || !m_regDRR)
			return;
		const DisplayOptions2d& source = optionsOf(m_registration->shots());
		for (auto& set : m_shotSets)
			optionsOf(*set) = source;
		for (int i = 0; i < m_regDRR->drrCount(); ++i)
			if (SharedImageSet* drr = m_regDRR->drr(i))
				optionsOf(*drr).p_maskingMode.setValue(source.p_maskingMode.value());
		if (!m_regDRR->p_multipleDRRs.value())
			if (SharedImageSet* drr = m_regDRR->drr(-1))
				optionsOf(*drr).p_maskingMode.setValue(source.p_maskingMode.value());
	}

	void Gl2D3DRegistrationController::updateDisplay()
	{
		if (DisplayWidgetMulti* d = display())
			d->refresh();
	}
}
