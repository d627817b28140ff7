#include "geometry/MotionModelGenerator.h"

#include "data/DetectorDataComponent.h"
#include "host/lib/Pose.h"

namespace Kestrion::CT
{
	namespace
	{
		double evenLocation(size_t j, size_t count) { return double(j + 1) / double(count + 1); }

		/// Entries are registered by address: a list that grows is rebuilt in storage of its final
		/// size rather than extended; one that shrinks loses its tail.
		template <class P, class Make>
		void resizeList(std::vector<std::unique_ptr<P>>& list, size_t count, Make make)
		{
			if (count < list.size())
				list.resize(count);
			else if (count > list.size())
			{
				list.clear();
				list.reserve(count);
				for (size_t j = 0; j < count; ++j)
					list.push_back(make(j));
			}
		}
	}

	std::unique_ptr<MotionModelGenerator::TransformParameter> MotionModelGenerator::makeTransform(size_t j)
	{
		return std::make_unique<TransformParameter>("controlPointTransform-" + std::to_string(j), Eigen::Matrix4d::Identity(), this);
	}

	std::unique_ptr<MotionModelGenerator::LocationParameter> MotionModelGenerator::makeLocation(size_t j, double value)
	{
		return std::make_unique<LocationParameter>("controlPointLocation-" + std::to_string(j), value, this);
	}

	MotionModelGenerator::MotionModelGenerator()
	{
		registerParameter(&m_transformationConfig);
		registerParameter(&m_motionModel);
		// The lists match the model from the start, so that a saved generator whose model keeps
		// the default settings finds its control points when it is loaded.
		onModelChanged();
		connectModel();
	}

	MotionModelGenerator::MotionModelGenerator(const SharedImageSet& set)
		: RelativeGeneratorMixin(set)
	{
		registerParameter(&m_transformationConfig);
		registerParameter(&m_motionModel);
		m_motionModel.setValue(MotionModel(set.size()));
		const MotionModel& model = m_motionModel.value();
		const auto c = static_cast<size_t>(model.numberOfControlPointLocationsToOptimize());
		resizeList(m_controlPointTransforms, static_cast<size_t>(model.numberOfControlPointsToOptimize()), [this](size_t j) { return makeTransform(j); });
		resizeList(m_controlPointLocations, c, [this, c](size_t j) { return makeLocation(j, evenLocation(j, c)); });
		connectModel();
	}

	MotionModelGenerator::MotionModelGenerator(const MotionModelGenerator& other)
		: RelativeGeneratorMixin(other)
		, m_transformationConfig(other.m_transformationConfig)
		, m_motionModel(other.m_motionModel)
	{
		registerParameter(&m_transformationConfig);
		registerParameter(&m_motionModel);
		m_controlPointTransforms.reserve(other.m_controlPointTransforms.size());
		for (const auto& t : other.m_controlPointTransforms)
		{
			m_controlPointTransforms.push_back(std::make_unique<TransformParameter>(*t));
			registerParameter(m_controlPointTransforms.back().get());
		}
		m_controlPointLocations.reserve(other.m_controlPointLocations.size());
		for (const auto& l : other.m_controlPointLocations)
		{
			m_controlPointLocations.push_back(std::make_unique<LocationParameter>(*l));
			registerParameter(m_controlPointLocations.back().get());
		}
		connectModel();
	}

	MotionModelGenerator::~MotionModelGenerator() = default;

	std::unique_ptr<GeometryGenerator> MotionModelGenerator::clone() const { return std::make_unique<MotionModelGenerator>(*this); }

	void MotionModelGenerator::connectModel()
	{
		// Without a receiver: the connection ends with the model's signal, which this generator owns.
		m_motionModel->signalParametersChanged.connect([this] { onModelChanged(); });
	}

	void MotionModelGenerator::onModelChanged()
	{
		const MotionModel& model = m_motionModel.value();
		const auto b = static_cast<size_t>(model.numberOfControlPointsToOptimize());
		const auto c = static_cast<size_t>(model.numberOfControlPointLocationsToOptimize());
		resizeList(m_controlPointTransforms, b, [this](size_t j) { return makeTransform(j); });
		resizeList(m_controlPointLocations, c, [this](size_t j) { return makeLocation(j, 0.0); });
		for (size_t j = 0; j < c; ++j)
			m_controlPointLocations[j]->setValue(evenLocation(j, c));
	}

	void MotionModelGenerator::configure(const Properties* p)
	{
		if (!p)
			return;
		m_transformationConfig.configure(p);
		// The model first: its change rebuilds the lists, whose values are read afterwards.
		m_motionModel.configure(p);
		for (const auto& t : m_controlPointTransforms)
			t->configure(p);
		RelativeGeneratorMixin::configure(p);
	}

	void MotionModelGenerator::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("numTransformationSetups", m_motionModel->numberOfControlPointsToOptimize());
		p->setParamAttributes("numTransformationSetups", {{"hidden", "true"}});
		RelativeGeneratorMixin::configuration(p);
	}

	std::vector<double> MotionModelGenerator::modelParameters() const
	{
		const MotionModel& model = m_motionModel.value();
		const auto b = static_cast<size_t>(model.numberOfControlPointsToOptimize());
		std::vector<double> v(static_cast<size_t>(model.numberOfParameters()), 0.0);
		for (size_t j = 0; j < b && j < m_controlPointTransforms.size(); ++j)
			Pose::matToEuler(m_controlPointTransforms[j]->value(), v.data() + 6 * j);
		for (size_t j = 0; 6 * b + j < v.size() && j < m_controlPointLocations.size(); ++j)
			v[6 * b + j] = m_controlPointLocations[j]->value();
		return v;
	}

	GeometryUtils::FullGeometryRepresentation MotionModelGenerator::computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const
	{
		GeometryUtils::FullGeometryRepresentation record = nestedRecord(set, i);
		const auto* detector = DetectorDataComponent::get(set, i);
		const int p = detector ? detector->p_persistentIndexAndRange.value()[0] : record.persistentIndexAndRange[0];
		MotionModel& model = m_motionModel.value();
		if (!model.applyParameters(modelParameters()))
			return record;
		if (p < 0 || static_cast<size_t>(p) >= model.transformations().size())
		{
			Log::logLazy(Log::Error, "CT.GeometryGenerator", [&] {
				return "Frame " + std::to_string(i) + " (persistent index " + std::to_string(p) + ") lies outside the motion model of " +
					std::to_string(model.numFrames()) + " frames; it is not moved.";
			});
			return record;
		}
		m_transformationConfig->apply(model.transformations()[static_cast<size_t>(p)], record.matrixWorldToDetector, record.locationSourceInDetectorSpace);
		return record;
	}

	bool MotionModelGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const MotionModelGenerator*>(&other);
		if (!o || !RelativeGeneratorMixin::isEqual(other))
			return false;
		const RelativeTransformationConfig& ca = m_transformationConfig.value();
		const RelativeTransformationConfig& cb = o->m_transformationConfig.value();
		if (ca.p_reference.value() != cb.p_reference.value() || ca.p_keepSourceFixedRelativeToDetector.value() != cb.p_keepSourceFixedRelativeToDetector.value())
			return false;
		const MotionModel& ma = m_motionModel.value();
		const MotionModel& mb = o->m_motionModel.value();
		if (ma.p_numControlPoints.value() != mb.p_numControlPoints.value() || ma.p_useFirstControlPoint.value() != mb.p_useFirstControlPoint.value() ||
			ma.p_useLastControlPoint.value() != mb.p_useLastControlPoint.value() || ma.p_optimizeCPPositions.value() != mb.p_optimizeCPPositions.value() ||
			ma.p_linkLastCPWithPrevious.value() != mb.p_linkLastCPWithPrevious.value() || ma.p_blockMode.value() != mb.p_blockMode.value() ||
			ma.numFrames() != mb.numFrames() || ma.activeDofs() != mb.activeDofs())
			return false;
		if (m_controlPointTransforms.size() != o->m_controlPointTransforms.size() || m_controlPointLocations.size() != o->m_controlPointLocations.size())
			return false;
		for (size_t j = 0; j < m_controlPointTransforms.size(); ++j)
			if (!m_controlPointTransforms[j]->value().isApprox(o->m_controlPointTransforms[j]->value(), 1e-8))
				return false;
		for (size_t j = 0; j < m_controlPointLocations.size(); ++j)
			if (m_controlPointLocations[j]->value() != o->m_controlPointLocations[j]->value())
				return false;
		return true;
	}
}
